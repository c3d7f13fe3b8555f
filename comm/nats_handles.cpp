#include "comm/nats_handles.hpp"

#include <mutex>
#include <stdexcept>

#include "utils/thread_name.hpp"

namespace paysvc::comm {

void EnsureNatsLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The library's own timer, callback and clean-up threads.
    utils::ThreadNameScope named("nats");
    natsStatus s = nats_Open(-1);
    if (s != NATS_OK) throw std::runtime_error(std::string("nats_Open: ") + natsStatus_GetText(s));
  });
}

utils::Error NatsError(natsStatus s) {
  return utils::Error{natsStatus_GetText(s), static_cast<int>(s), utils::Domain::kNats, nullptr};
}

std::string_view MsgData(const natsMsg* msg) {
  const char* d = natsMsg_GetData(msg);
  int n = natsMsg_GetDataLength(msg);
  if (d == nullptr || n <= 0) return {};
  return std::string_view(d, static_cast<size_t>(n));
}

std::string_view MsgReply(const natsMsg* msg) {
  const char* r = natsMsg_GetReply(msg);
  return r == nullptr ? std::string_view() : std::string_view(r);
}

std::string_view MsgSubject(const natsMsg* msg) {
  const char* r = natsMsg_GetSubject(msg);
  return r == nullptr ? std::string_view() : std::string_view(r);
}

}  // namespace paysvc::comm
