// What the ledger's, the refunds' and the reconciliation's tests share: the
// four provider accounts with their notification routes, the dependencies a
// suite's service instances share, a payment's creation request, a project
// name of each case's own, and the events a stream holds, read back from
// JetStream.
#pragma once

#include <nats/nats.h>

#include <boost/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "bus/multi_ali_pay.hpp"
#include "bus/pay_inf.hpp"
#include "comm/nats_bus.hpp"
#include "comm/nats_handles.hpp"
#include "comm/nats_stream.hpp"
#include "comm/nats_watcher.hpp"
#include "db/mongo_db.hpp"
#include "db/repo/repo.hpp"
#include "ledger/ledger.hpp"
#include "pay/pay.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/command.hpp"

namespace paysvc::bus::test {

// A provider account and its notification route.
struct Route {
  const char* name;
  int32_t pay_mode;
  int32_t mode;
  const char* seller;  // empty for the single-merchant account
  const char* path;    // its notification route
};
inline constexpr Route kRoutes[] = {
    {"single alipay", ALIPAY, SINGLE, "", "/pay/single/alipay/callback"},
    {"single wechat pay", WECHATPAY, SINGLE, "", "/pay/single/wechat/callback"},
    {"multi alipay", ALIPAY, MULTI, "shop-a", "/pay/multi/alipay/callback"},
    {"multi wechat pay", WECHATPAY, MULTI, "shop-a", "/pay/multi/wechat/callback"},
};

// The dependencies every instance of a suite starts from: conf, its
// provider clients, a database of its own with the outbox clearer (as
// start-up makes them) and the sub-merchant shop.
inline pay::Deps* NewSharedDeps(std::shared_ptr<conf::AppConf> conf, const std::string& db_prefix,
                                const model::MultiSeller& shop) {
  auto* deps = new pay::Deps();
  deps->Conf = conf;
  {
    testing::LogCapture quiet;
    deps->Clients = pay::NewPay(*conf);
  }
  auto client = db::MongoClient::Connect(testing::Stack::Shared().MongoUri()).value();
  deps->Mongo = std::make_shared<db::MongoDB>(client, db::MongoDatabase(client, testing::UniqueName(db_prefix)));
  deps->Outbox = std::make_shared<ledger::OutboxClearer>(deps->Mongo);
  repo::RepoAddDoc(repo::RepoSession{{}, deps->Mongo, nullptr}, std::string(kMultiSellersCollection), shop).value();
  return deps;
}

// The subject and body that create a payment of 1250 fen for an order on a route's account.
inline std::pair<std::string, std::string> Creation(const Route& r, const std::string& project,
                                                    const std::string& order) {
  const bool multi = r.mode == MULTI;
  std::string body = std::string(R"({"_id":")") + order + R"(","name":"VIP","amount":)" + (multi ? "1250" : "12.5") +
                     R"(,"project":")" + project + R"(","payMode":)" + std::to_string(r.pay_mode) +
                     (multi ? std::string(R"(,"sellerKey":")") + r.seller + "\"" : "") + "}";
  return {multi ? "comm.pay.multiPay.createqr" : "pay.single.crateQr", std::move(body)};
}

// A project of its own (letters, digits and '-', as the payment rules take them).
inline std::string NewProject(const std::string& prefix) {
  std::string p = testing::UniqueName(prefix);
  for (char& c : p) {
    if (c == '_') c = '-';
  }
  return p;
}

// Events stored on an address's stream (none consumes them here); 0 before the stream is made.
inline uint64_t StoredEvents(comm::NatsBus& bus, const std::string& address) {
  comm::StreamAddress a = comm::ParseStreamAddress(address).value();
  auto js = comm::JetStreamOf(bus.GetNatsConn()).value();
  jsStreamInfo* raw = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  if (js_GetStreamInfo(&raw, js.get(), a.Stream.c_str(), nullptr, &jerr) != NATS_OK) return 0;
  comm::JsStreamInfoPtr si(raw);
  return si->State.Msgs;
}

// The last event on an address's topic with its Nats-Msg-Id; empty when none.
inline std::pair<std::string, boost::json::object> LastEvent(comm::NatsBus& bus, const std::string& address) {
  comm::StreamAddress a = comm::ParseStreamAddress(address).value();
  auto js = comm::JetStreamOf(bus.GetNatsConn()).value();
  natsMsg* msg = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  if (js_GetLastMsg(&msg, js.get(), a.Stream.c_str(), a.Topic.c_str(), nullptr, &jerr) != NATS_OK) return {};
  const char* id = nullptr;
  (void)natsMsgHeader_Get(msg, "Nats-Msg-Id", &id);
  std::pair<std::string, boost::json::object> out{
      id != nullptr ? id : "",
      boost::json::parse(std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg))).as_object()};
  natsMsg_Destroy(msg);
  return out;
}

}  // namespace paysvc::bus::test
