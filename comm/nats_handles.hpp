// Owners of every nats.c object the bus library creates. C calls on these
// objects stay inside comm/; callers outside only borrow raw pointers.
#pragma once

#include <nats/nats.h>

#include <memory>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace paysvc::comm {

struct NatsConnectionDeleter {
  void operator()(natsConnection* p) const { natsConnection_Destroy(p); }
};
struct NatsOptionsDeleter {
  void operator()(natsOptions* p) const { natsOptions_Destroy(p); }
};
struct NatsSubscriptionDeleter {
  void operator()(natsSubscription* p) const { natsSubscription_Destroy(p); }
};
struct NatsMsgDeleter {
  void operator()(natsMsg* p) const { natsMsg_Destroy(p); }
};
struct JsCtxDeleter {
  void operator()(jsCtx* p) const { jsCtx_Destroy(p); }
};
struct JsStreamInfoDeleter {
  void operator()(jsStreamInfo* p) const { jsStreamInfo_Destroy(p); }
};
struct JsConsumerInfoDeleter {
  void operator()(jsConsumerInfo* p) const { jsConsumerInfo_Destroy(p); }
};
struct JsPubAckDeleter {
  void operator()(jsPubAck* p) const { jsPubAck_Destroy(p); }
};
struct JsMsgMetaDataDeleter {
  void operator()(jsMsgMetaData* p) const { jsMsgMetaData_Destroy(p); }
};
struct JsAccountInfoDeleter {
  void operator()(jsAccountInfo* p) const { jsAccountInfo_Destroy(p); }
};

using NatsConnectionPtr = std::unique_ptr<natsConnection, NatsConnectionDeleter>;
using NatsOptionsPtr = std::unique_ptr<natsOptions, NatsOptionsDeleter>;
using NatsSubscriptionPtr = std::unique_ptr<natsSubscription, NatsSubscriptionDeleter>;
using NatsMsgPtr = std::unique_ptr<natsMsg, NatsMsgDeleter>;
using JsCtxPtr = std::unique_ptr<jsCtx, JsCtxDeleter>;
using JsStreamInfoPtr = std::unique_ptr<jsStreamInfo, JsStreamInfoDeleter>;
using JsConsumerInfoPtr = std::unique_ptr<jsConsumerInfo, JsConsumerInfoDeleter>;
using JsPubAckPtr = std::unique_ptr<jsPubAck, JsPubAckDeleter>;
using JsMsgMetaDataPtr = std::unique_ptr<jsMsgMetaData, JsMsgMetaDataDeleter>;
using JsAccountInfoPtr = std::unique_ptr<jsAccountInfo, JsAccountInfoDeleter>;

// natsMsgList is a struct by value holding an array of messages.
class NatsMsgList {
 public:
  NatsMsgList() = default;
  ~NatsMsgList() { natsMsgList_Destroy(&list_); }
  NatsMsgList(const NatsMsgList&) = delete;
  NatsMsgList& operator=(const NatsMsgList&) = delete;

  natsMsgList* get() { return &list_; }
  int Count() const { return list_.Count; }
  // Takes message i out of the list; the list no longer destroys it.
  NatsMsgPtr Take(int i) {
    NatsMsgPtr m(list_.Msgs[i]);
    list_.Msgs[i] = nullptr;
    return m;
  }

 private:
  natsMsgList list_{nullptr, 0};
};

// Opens the nats.c library once per process. It is never closed: its threads
// serve connections until the process ends, and nats_Close would race them.
void EnsureNatsLibrary();

// The client's error for a failed call: the status text (the client's own
// wording, passed on unchanged) with the status as the code.
utils::Error NatsError(natsStatus s);

// The payload of a message, borrowed.
std::string_view MsgData(const natsMsg* msg);
// The reply subject, empty when the message has none.
std::string_view MsgReply(const natsMsg* msg);
std::string_view MsgSubject(const natsMsg* msg);

}  // namespace paysvc::comm
