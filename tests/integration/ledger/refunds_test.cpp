// The refund ledger end to end: payments created and paid through the real
// strategies, refunds asked over the bus subjects, the gateways' answers and
// their refund notifications posted to the service's routes (WeChat Pay:
// PROCESSING, then the notification a moment later), and the refund sync
// asking the gateways; events read back from a real JetStream with a
// duplicate window of a few seconds, records from the MongoDB-compatible
// server.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "bus/multi_ali_pay.hpp"
#include "bus/nats.hpp"
#include "bus/payment_sync.hpp"
#include "bus/refund_payment.hpp"
#include "bus/refund_sync.hpp"
#include "comm/nats_handles.hpp"
#include "comm/nats_stream.hpp"
#include "comm/pay/records.hpp"
#include "db/indexes.hpp"
#include "db/mongo_db.hpp"
#include "db/repo/repo.hpp"
#include "ledger/refunds.hpp"
#include "pay/pay.hpp"
#include "tests/integration/api/http_client.hpp"
#include "tests/integration/api/service_fixture.hpp"
#include "tests/integration/bus/bus_handlers_fixture.hpp"
#include "tests/integration/bus/bus_provider_fixture.hpp"
#include "tests/integration/ledger/ledger_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stack.hpp"
#include "utils/json.hpp"
#include "utils/object_id.hpp"

namespace paysvc::bus {
namespace {

namespace json = boost::json;
using api::testing::Fetch;
using api::testing::Reply;
using testing::WechatGateway;
using V = api::testing::bhttp::verb;
using namespace std::chrono_literals;

constexpr const char* kSpMchId = "1900000700";
constexpr const char* kSubMchId = "1900000719";
constexpr std::chrono::seconds kShortWindow{3};

using test::kRoutes;
using test::Route;
const Route* const kWechatRoutes[] = {&kRoutes[1], &kRoutes[3]};

std::string NewProject() { return test::NewProject("rfd"); }

struct Instance {
  std::shared_ptr<pay::Deps> deps;
  std::unique_ptr<test::RunningBus> bus;
  std::unique_ptr<api::testing::Running> http;
  std::unique_ptr<RefundSync> sync;
};

class RefundsTest : public test::ProviderSuite {
 protected:
  static void SetUpTestSuite() {
    StartGateways("refunds", kSpMchId);
    conf_ = new std::shared_ptr<conf::AppConf>(
        std::make_shared<conf::AppConf>(ProviderConf({"lumora", "2021000000000031", "2021000000000032", kSubMchId})));
    conf::AppConf& conf = **conf_;
    // A nats-server of its own: the suite's other binaries serve the same
    // refund subjects in the same queue groups on the shared one.
    nats_ = testing::Stack::Start({"nats"}).release();
    conf.Nats.Url = nats_->NatsUrl();
    conf.Nats.ReconnDelaySecond = 1;
    conf.Jwt.Key = std::string(api::testing::kJwtKey);
    conf.SessionKey = "session-key!";
    conf.Sync = {true, 1, 1, 2, 0, 20, 1};
    conf.Nats.DuplicateWindowSecond = kShortWindow.count();
    shared_ = test::NewSharedDeps(*conf_, "refunds",
                                  model::MultiSeller{"", "shop-a", kSubMchId, "202312refund-token", "2088000000000031"});
    primary_ = NewInstance().release();
    // The gateways post refund notifications to the primary, as WeChat Pay
    // posts them to the notify URL the refund names.
    const std::string base = "http://127.0.0.1:" + std::to_string(primary_->http->Port());
    conf.Single[0].WechatPay.NotifyUrl = base + "/pay/single/wechat/callback";
    conf.Multi[0].WechatPay.NotifyUrl = base + "/pay/multi/wechat/callback";
    for (WechatGateway* gw : {single_wx_, multi_wx_}) gw->SetRefundNotifications(200ms);
    // The accounts are built from the settings as they stand, notify URLs included.
    {
      testing::LogCapture quiet;
      shared_->Clients = pay::NewPay(conf);
    }
    primary_->deps->Clients = shared_->Clients;
    primary_->deps->SecondPaid = std::make_shared<DuplicateRefunder>(std::make_shared<const pay::Deps>(*primary_->deps));
    caller_ = comm::NewNatsBus2(conf.Nats.Url, 0, 1, {}, {}).value().release();
  }

  static void TearDownTestSuite() {
    delete caller_;
    delete primary_;
    if (shared_ != nullptr && shared_->Mongo) (void)shared_->Mongo->Database.Drop();
    delete shared_;
    delete conf_;
    delete nats_;
    nats_ = nullptr;
    caller_ = nullptr;
    primary_ = nullptr;
    shared_ = nullptr;
    conf_ = nullptr;
    StopGateways();
  }

  static std::unique_ptr<Instance> NewInstance(bool with_sync = false) {
    auto in = std::make_unique<Instance>();
    in->deps = std::make_shared<pay::Deps>(*shared_);
    test::StdoutCapture banners;
    std::shared_ptr<comm::NatsBus> bus = comm::NewNatsBus2(shared_->Conf->Nats.Url, 0, 1, {}, RegistryReplyers(in->deps)).value();
    bus->SetStreamDuplicates(DuplicateWindow(shared_->Conf->Nats));
    in->deps->Bus = bus.get();
    in->bus = std::make_unique<test::RunningBus>(bus);
    in->http = std::make_unique<api::testing::Running>(api::NewHttpService(in->deps).value());
    (void)banners.Take();
    // As start-up does: the refunder's record is a copy without it.
    in->deps->SecondPaid = std::make_shared<DuplicateRefunder>(std::make_shared<const pay::Deps>(*in->deps));
    if (with_sync) in->sync = std::make_unique<RefundSync>(in->deps);
    return in;
  }

  static ledger::RefundLedger Refunds() { return pay::RefundLedgerOf(*primary_->deps); }
  static std::optional<model::Payment> Payment(const std::string& id) {
    return pay::LedgerOf(*primary_->deps).Find(id).value();
  }
  static std::string RefundState(const std::string& refund_id) {
    auto r = Refunds().Find(refund_id).value();
    return r ? r->State : "<none>";
  }

  // A payment of 1250 fen created through the route's subject and paid by
  // the provider's notification.
  static std::string CreatePaid(const Route& r, const std::string& project) {
    const std::string order = utils::ObjectId::New().Hex();
    const auto [subject, body] = test::Creation(r, project, order);
    auto env = test::Envelope(test::Ask(*caller_, subject, body, 10000ms));
    EXPECT_EQ(env.ErrorNo, 200) << env.ErrorDesc;
    const std::string id = project + "_" + order;
    EXPECT_TRUE(NotifyPaid(r, id));
    return id;
  }

  static bool NotifyPaid(const Route& r, const std::string& id) {
    if (r.pay_mode == ALIPAY) {
      Reply rep = Fetch(primary_->http->Port(), V::post, r.path, {{"Content-Type", "application/x-www-form-urlencoded"}},
                        alipay_->MakeNotification({{"out_trade_no", id}, {"trade_status", "TRADE_SUCCESS"},
                                                   {"trade_no", "2024010122001400000000000001"}}));
      return rep.body == "success";
    }
    const WechatGateway& gw = r.mode == MULTI ? *multi_wx_ : *single_wx_;
    auto n = gw.MakeNotification(WechatGateway::TransactionResource(gw.Config().mch_id, id, "SUCCESS", 1250,
                                                                     r.mode == MULTI ? "wx-sp-app" : "wx-single-app"));
    return Fetch(primary_->http->Port(), V::post, r.path, n.headers, n.body).body ==
           R"({"code":"SUCCESS","message":"成功"})";
  }

  static std::string RefundBody(const Route& r, const std::string& refund_id, const std::string& out_trade_no,
                                int64_t fen) {
    return std::string(R"({"_id":")") + refund_id + R"(","tradeNo":")" + out_trade_no + R"(","refund":)" +
           std::to_string(fen) + R"(,"total":1250,"productId":"65a1b2c3d4e5f60718293a4b","productName":"VIP",)" +
           R"("productPrice":1250,"refundAmount":)" + std::to_string(fen) + R"(,"refundQuantity":1,"payMode":)" +
           std::to_string(r.pay_mode) + (r.mode == MULTI ? std::string(R"(,"sellerKey":")") + r.seller + "\"" : "") +
           "}";
  }
  static comm::NatsResponse Refund(const Route& r, const std::string& refund_id, const std::string& out_trade_no,
                                   int64_t fen) {
    return test::Envelope(test::Ask(*caller_, r.mode == MULTI ? "comm.pay.multiPay.refund" : "pay.single.refund",
                                    RefundBody(r, refund_id, out_trade_no, fen), 10000ms));
  }

  // Refund requests the route's provider has received.
  static size_t RefundCalls(const Route& r) {
    size_t n = 0;
    if (r.pay_mode == ALIPAY) {
      for (const auto& q : alipay_->Requests()) n += q.params.count("method") && q.params.at("method") == "alipay.trade.refund";
      return n;
    }
    for (const auto& q : (r.mode == MULTI ? multi_wx_ : single_wx_)->Requests()) {
      n += q.method == "POST" && q.target == "/v3/refund/domestic/refunds";
    }
    return n;
  }

  static uint64_t Stored(const std::string& address) { return test::StoredEvents(*caller_, address); }
  static uint64_t RefundEvents(const std::string& project) { return Stored(comm::pay::NewAppRefundSubject(project)); }
  static uint64_t Fail(const std::string& project) { return Stored(comm::pay::NewAppPayFailSubject(project)); }
  static uint64_t Succ(const std::string& project) { return Stored(comm::pay::NewAppPaySuccSubject(project)); }
  // The last success event's body.
  static json::object LastSucc(const std::string& project) {
    return test::LastEvent(*caller_, comm::pay::NewAppPaySuccSubject(project)).second;
  }
  // Payment creations each provider's single-merchant gateway has received.
  static size_t Creations() {
    size_t n = 0;
    for (const auto& q : alipay_->Requests()) n += q.params.count("method") && q.params.at("method") == "alipay.trade.precreate";
    for (const auto& q : single_wx_->Requests()) n += q.method == "POST" && q.target == "/v3/pay/transactions/native";
    return n;
  }
  // Asks for a QR code of the order through the single-merchant subject.
  static comm::NatsResponse CreateQr(const std::string& project, const std::string& order, int32_t pay_mode) {
    const std::string body = std::string(R"({"_id":")") + order + R"(","name":"VIP","amount":12.5,"project":")" +
                             project + R"(","payMode":)" + std::to_string(pay_mode) + "}";
    return test::Envelope(test::Ask(*caller_, "pay.single.crateQr", body, 10000ms));
  }
  // The last refund event of a project, with its message id.
  static std::pair<std::string, json::object> LastRefundEvent(const std::string& project) {
    return test::LastEvent(*caller_, comm::pay::NewAppRefundSubject(project));
  }

  // Trade closes each provider's single-merchant gateway has received for out_trade_no.
  static size_t Closes(int32_t pay_mode, const std::string& id) {
    size_t n = 0;
    if (pay_mode == ALIPAY) {
      for (const auto& q : alipay_->Requests()) {
        n += q.params.count("method") && q.params.at("method") == "alipay.trade.close" &&
             q.biz.contains("out_trade_no") && q.biz.at("out_trade_no").as_string() == id;
      }
      return n;
    }
    for (const auto& q : single_wx_->Requests()) {
      n += q.method == "POST" && q.target == "/v3/pay/transactions/out-trade-no/" + id + "/close";
    }
    return n;
  }
  static std::vector<std::string> AttemptStates(const std::string& id) {
    std::vector<std::string> out;
    if (auto p = Payment(id)) {
      for (const auto& a : p->Attempts) out.push_back(a ? a->State : "<null>");
    }
    return out;
  }
  static void SetTrade(int32_t pay_mode, const std::string& id, testing::GatewayTrade t) {
    if (pay_mode == ALIPAY) {
      alipay_->SetTrade(id, t);
    } else {
      single_wx_->SetTrade(id, t);
    }
  }
  // Makes a payment due for its check now; expired: its attempts' expiry passed too.
  static void PaymentDue(const std::string& id, bool expired) {
    const int64_t past = utils::Time::FromTimePoint(std::chrono::system_clock::now() - 1min).UnixMilli();
    auto coll = shared_->Mongo->GetCollection(ledger::kPaymentsCollection);
    codec::BsonPtr filter(BCON_NEW("_id", BCON_UTF8(id.c_str())));
    codec::BsonPtr update =
        expired ? codec::BsonPtr(BCON_NEW("$set", "{", "nextCheckTime", BCON_DATE_TIME(past), "expireTime",
                                          BCON_DATE_TIME(past), "attempts.0.expireTime", BCON_DATE_TIME(past - 1),
                                          "attempts.1.expireTime", BCON_DATE_TIME(past), "}"))
                : codec::BsonPtr(BCON_NEW("$set", "{", "nextCheckTime", BCON_DATE_TIME(past), "}"));
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_update_one(coll.get(), filter.get(), update.get(), nullptr, nullptr, &error))
        << error.message;
  }

  // Makes every refund still open due for its check now.
  static void AllDue() {
    const int64_t past = utils::Time::FromTimePoint(std::chrono::system_clock::now() - 1min).UnixMilli();
    auto coll = shared_->Mongo->GetCollection(ledger::kRefundsCollection);
    codec::BsonPtr filter(BCON_NEW(nullptr));
    codec::BsonPtr update(BCON_NEW("$set", "{", "nextCheckTime", BCON_DATE_TIME(past), "}"));
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_update_many(coll.get(), filter.get(), update.get(), nullptr, nullptr, &error))
        << error.message;
  }

  // The store as a request leaves it that ended after recording its refund
  // (asked two minutes ago), and with held after holding its amount too.
  static void LeaveHalfBegun(const Route& r, const std::string& id, const std::string& out_trade_no,
                             const std::string& project, int64_t fen, bool held) {
    const int64_t asked = utils::Time::FromTimePoint(std::chrono::system_clock::now() - 2min).UnixMilli();
    auto refunds = shared_->Mongo->GetCollection(ledger::kRefundsCollection);
    codec::BsonPtr doc(BCON_NEW("_id", BCON_UTF8(id.c_str()), "outTradeNo", BCON_UTF8(out_trade_no.c_str()), "project",
                                BCON_UTF8(project.c_str()), "payMode", BCON_INT32(r.pay_mode), "mode",
                                BCON_INT32(r.mode), "amount", BCON_INT64(fen), "total", BCON_INT64(1250), "state",
                                BCON_UTF8("requested"), "holdPending", BCON_INT32(1), "createTime",
                                BCON_DATE_TIME(asked), "updateTime", BCON_DATE_TIME(asked), "nextCheckTime",
                                BCON_DATE_TIME(asked), "leaseTime", BCON_DATE_TIME(asked)));
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_one(refunds.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
    if (!held) return;
    auto payments = shared_->Mongo->GetCollection(ledger::kPaymentsCollection);
    codec::BsonPtr filter(BCON_NEW("_id", BCON_UTF8(out_trade_no.c_str())));
    codec::BsonPtr update(BCON_NEW("$inc", "{", "refunding", BCON_INT64(fen), "}", "$push", "{", "refundHolds",
                                   BCON_UTF8(id.c_str()), "}"));
    ASSERT_TRUE(mongoc_collection_update_one(payments.get(), filter.get(), update.get(), nullptr, nullptr, &error))
        << error.message;
  }
  // Whether the payment still names a hold of the refund.
  static bool HoldNamed(const std::string& out_trade_no, const std::string& id) {
    auto payments = shared_->Mongo->GetCollection(ledger::kPaymentsCollection);
    codec::BsonPtr filter(BCON_NEW("_id", BCON_UTF8(out_trade_no.c_str()), "refundHolds", BCON_UTF8(id.c_str())));
    bson_error_t error;
    const int64_t n = mongoc_collection_count_documents(payments.get(), filter.get(), nullptr, nullptr, nullptr, &error);
    EXPECT_GE(n, 0) << error.message;
    return n > 0;
  }

  static inline testing::Stack* nats_ = nullptr;
  static inline std::shared_ptr<conf::AppConf>* conf_ = nullptr;
  static inline pay::Deps* shared_ = nullptr;
  static inline Instance* primary_ = nullptr;
  static inline comm::NatsBus* caller_ = nullptr;
  testing::LogCapture quiet_logs_;
};

// Two partial refunds and the rest: three success events, the payment paid
// until the last and then refunded with one failure event; refunds beyond
// what is left, or an id used again for another amount, refused before any
// provider call; a refund asked again is the same refund.
TEST_F(RefundsTest, PartialRefundsThenTheRestEndThePaymentOnce) {
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    const std::string project = NewProject();
    const std::string id = CreatePaid(r, project);
    ASSERT_TRUE(test::WaitFor([&] { return Payment(id) && Payment(id)->State == "paid"; }));

    const std::string ids[] = {utils::ObjectId::New().Hex(), utils::ObjectId::New().Hex(), utils::ObjectId::New().Hex()};
    const int64_t amounts[] = {300, 450, 500};
    int64_t sum = 0;
    for (int i = 0; i < 3; ++i) {
      if (i == 2) {
        // 501 fen is more than is left, and the first id names 300 fen.
        const size_t calls = RefundCalls(r);
        for (auto [refund_id, fen] : {std::pair{utils::ObjectId::New().Hex(), int64_t{501}}, std::pair{ids[0], int64_t{200}}}) {
          auto refused = Refund(r, refund_id, id, fen);
          EXPECT_EQ(refused.ErrorNo, 400);
          EXPECT_NE(refused.ErrorDesc.find(fen == 501 ? "exceeds what is left" : "was used for a refund of 300 fen"),
                    std::string::npos)
              << refused.ErrorDesc;
          if (fen == 501) {
            EXPECT_EQ(RefundState(refund_id), "<none>");
          }
        }
        EXPECT_EQ(RefundCalls(r), calls);
        EXPECT_EQ(RefundState(ids[0]), "success");
      }
      auto env = Refund(r, ids[i], id, amounts[i]);
      ASSERT_EQ(env.ErrorNo, 200) << env.ErrorDesc;
      EXPECT_EQ(env.Result, "true");
      sum += amounts[i];
      ASSERT_TRUE(test::WaitFor([&] { return RefundState(ids[i]) == "success"; })) << RefundState(ids[i]);
      ASSERT_TRUE(test::WaitFor([&] { return RefundEvents(project) == static_cast<uint64_t>(i + 1); }));
      auto [msg_id, body] = LastRefundEvent(project);
      EXPECT_EQ(msg_id, ids[i] + ":success");
      EXPECT_EQ(json::serialize(body), json::serialize(json::object{{"_id", ids[i]},
                                                                    {"outTradeNo", id},
                                                                    {"payMode", r.pay_mode},
                                                                    {"amount", amounts[i]},
                                                                    {"state", "success"},
                                                                    {"refunded", sum}}));
      auto p = Payment(id);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->Refunded, sum);
      EXPECT_EQ(p->Refunding.value_or(0), 0);
      // The payment moves after the refund's event is out.
      if (i == 2) {
        EXPECT_TRUE(test::WaitFor([&] { return Payment(id)->State == "refunded" && Fail(project) == 1u; }));
      } else {
        EXPECT_EQ(p->State, "paid");
        EXPECT_EQ(Fail(project), 0u);
      }
    }

    // The last refund asked again: the provider is asked again with the same
    // number; one record, no second event, no second failure event.
    const size_t calls = RefundCalls(r);
    auto again = Refund(r, ids[2], id, 500);
    EXPECT_EQ(again.ErrorNo, 200) << again.ErrorDesc;
    EXPECT_EQ(RefundCalls(r), calls + 1);
    std::this_thread::sleep_for(500ms);  // a notification the repeat might bring
    EXPECT_EQ(RefundEvents(project), 3u);
    EXPECT_EQ(Fail(project), 1u);
    EXPECT_EQ(Payment(id)->Refunded, 1250);

    // The detail subjects.
    auto detail = test::Envelope(test::Ask(*caller_, "pay.refund.detail", R"({"_id":")" + ids[0] + R"("})"));
    EXPECT_EQ(detail.ErrorNo, 200);
    EXPECT_EQ(detail.Result, model::ToJson(*Refunds().Find(ids[0]).value()));
    EXPECT_NE(detail.Result.find(R"("amount":300,"total":1250)"), std::string::npos) << detail.Result;
    auto unknown = test::Envelope(test::Ask(*caller_, "pay.refund.detail", R"({"_id":"nobody"})"));
    EXPECT_EQ(unknown.Result, "null");
  }
}

// A WeChat Pay refund notification of part of a payment, for a refund the
// ledger never saw asked (made before it), records the refund and leaves
// the payment paid: no failure event.
TEST_F(RefundsTest, AWechatPartialRefundNotificationLeavesThePaymentPaid) {
  for (const Route* r : kWechatRoutes) {
    SCOPED_TRACE(r->name);
    const std::string project = NewProject();
    const std::string id = CreatePaid(*r, project);
    const WechatGateway& gw = r->mode == MULTI ? *multi_wx_ : *single_wx_;
    const std::string refund_id = utils::ObjectId::New().Hex();
    const std::string resource = json::serialize(json::object{
        {"mchid", gw.Config().mch_id}, {"out_trade_no", id}, {"transaction_id", "4200000000202401010000000001"},
        {"out_refund_no", refund_id}, {"refund_id", "50000000382019052709732678859"}, {"refund_status", "SUCCESS"},
        {"amount", json::object{{"total", 1250}, {"refund", 1}, {"payer_total", 1250}, {"payer_refund", 1}}}});
    for (int i = 0; i < 2; ++i) {  // and its repeat
      auto n = gw.MakeNotification(resource, "REFUND.SUCCESS");
      EXPECT_EQ(Fetch(primary_->http->Port(), V::post, r->path, n.headers, n.body).body,
                R"({"code":"SUCCESS","message":"成功"})");
    }
    EXPECT_EQ(RefundState(refund_id), "success");
    EXPECT_EQ(Payment(id)->State, "paid");
    EXPECT_EQ(Payment(id)->Refunded, 1);
    EXPECT_EQ(RefundEvents(project), 1u);
    EXPECT_EQ(Fail(project), 0u);
  }
}

// ABNORMAL: one event with that state; the amount stays held (the buyer is
// still owed it), so no other refund can take it.
TEST_F(RefundsTest, AnAbnormalRefundGivesOneEventAndKeepsItsHold) {
  for (const Route* r : kWechatRoutes) {
    SCOPED_TRACE(r->name);
    WechatGateway& gw = r->mode == MULTI ? *multi_wx_ : *single_wx_;
    const std::string project = NewProject();
    const std::string id = CreatePaid(*r, project);
    const std::string refund_id = utils::ObjectId::New().Hex();
    gw.SetRefundOutcome("ABNORMAL");
    auto env = Refund(*r, refund_id, id, 1000);
    gw.SetRefundOutcome("SUCCESS");
    ASSERT_EQ(env.ErrorNo, 200) << env.ErrorDesc;
    EXPECT_EQ(RefundState(refund_id), "processing");
    ASSERT_TRUE(test::WaitFor([&] { return RefundState(refund_id) == "abnormal"; })) << RefundState(refund_id);
    ASSERT_TRUE(test::WaitFor([&] { return RefundEvents(project) == 1u; }));
    auto [msg_id, body] = LastRefundEvent(project);
    EXPECT_EQ(msg_id, refund_id + ":abnormal");
    EXPECT_EQ(body.at("state").as_string(), "abnormal");
    EXPECT_EQ(body.at("refunded").as_int64(), 0);
    EXPECT_EQ(Payment(id)->Refunding, 1000);
    EXPECT_EQ(Refund(*r, utils::ObjectId::New().Hex(), id, 251).ErrorNo, 400);
    EXPECT_EQ(Payment(id)->State, "paid");
    EXPECT_EQ(Fail(project), 0u);
  }
}

// Refunds whose outcome never comes by itself (WeChat Pay's notification
// withheld, Alipay taking a refund without moving the money yet) are found
// by the refund sync; two instances syncing at once give one event per
// refund state.
TEST_F(RefundsTest, TwoInstancesSyncingFindWithheldOutcomesOnce) {
  for (WechatGateway* gw : {single_wx_, multi_wx_}) gw->SetRefundNotifications(200ms, true);
  alipay_->SetRefundsPending(true);
  struct Made {
    std::string project, id, refund_id;
  };
  std::vector<Made> made;
  for (const Route& r : kRoutes) {
    for (int i = 0; i < 2; ++i) {
      Made m{NewProject(), "", utils::ObjectId::New().Hex()};
      m.id = CreatePaid(r, m.project);
      auto env = Refund(r, m.refund_id, m.id, 1250);
      EXPECT_EQ(env.ErrorNo, 200) << env.ErrorDesc;
      EXPECT_EQ(RefundState(m.refund_id), "processing") << r.name;
      made.push_back(std::move(m));
    }
  }
  alipay_->SetRefundsPending(false);
  std::this_thread::sleep_for(300ms);  // WeChat Pay's refunds end, untold
  for (const Made& m : made) EXPECT_EQ(RefundState(m.refund_id), "processing");

  {
    auto a = NewInstance(true);
    auto b = NewInstance(true);
    AllDue();
    for (const Made& m : made) {
      EXPECT_TRUE(test::WaitFor([&] { return RefundState(m.refund_id) == "success"; }, 15000ms)) << m.refund_id;
    }
  }
  for (WechatGateway* gw : {single_wx_, multi_wx_}) gw->SetRefundNotifications(200ms);
  // Past the stream's duplicate window: a second push would be stored now.
  std::this_thread::sleep_for(kShortWindow + 500ms);
  for (const Made& m : made) {
    SCOPED_TRACE(m.id);
    EXPECT_EQ(RefundEvents(m.project), 1u);
    EXPECT_EQ(Fail(m.project), 1u);
    EXPECT_EQ(Payment(m.id)->State, "refunded");
  }
}

// The service's own full refund of a payment (a second payment of one
// order): one refund, one event, one failure event, whatever repeats.
TEST_F(RefundsTest, RefundInFullGivesAllBackOnce) {
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    const std::string project = NewProject();
    const std::string id = CreatePaid(r, project);
    const std::string refund_id = utils::ObjectId::New().Hex();
    for (int i = 0; i < 2; ++i) {
      auto done = RefundInFull(primary_->deps, id, refund_id, "duplicate payment");
      ASSERT_TRUE(done) << done.error().text;
      ASSERT_TRUE(test::WaitFor([&] { return RefundState(refund_id) == "success"; })) << RefundState(refund_id);
    }
    auto rec = Refunds().Find(refund_id).value();
    EXPECT_EQ(rec->Reason, "duplicate payment");
    EXPECT_EQ(rec->Amount, 1250);
    EXPECT_TRUE(test::WaitFor([&] { return Payment(id)->State == "refunded" && Fail(project) == 1u; }));
    std::this_thread::sleep_for(300ms);  // anything more the repeat might bring
    EXPECT_EQ(RefundEvents(project), 1u);
    EXPECT_EQ(Fail(project), 1u);
  }
  EXPECT_FALSE(RefundInFull(primary_->deps, "nobody_6587a1f0c2b3d4e5f6a7b8c9", utils::ObjectId::New().Hex(), "x"));
}

// A payment made before the ledger: its refund goes to the provider as
// before, with nothing to check it by, and is recorded all the same.
TEST_F(RefundsTest, ARefundOfAPaymentTheLedgerDoesNotKnowGoesToTheProvider) {
  const Route& r = kRoutes[0];
  const std::string project = NewProject();
  const std::string id = project + "_" + utils::ObjectId::New().Hex();
  const std::string refund_id = utils::ObjectId::New().Hex();
  const size_t calls = RefundCalls(r);
  auto env = Refund(r, refund_id, id, 99999);
  EXPECT_EQ(env.ErrorNo, 200) << env.ErrorDesc;
  EXPECT_EQ(RefundCalls(r), calls + 1);
  auto rec = Refunds().Find(refund_id).value();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->State, "success");
  EXPECT_EQ(rec->Held, std::nullopt);
  EXPECT_EQ(rec->Total, 1250);  // as the request gave it
  EXPECT_FALSE(Payment(id));
  EXPECT_EQ(RefundEvents(project), 1u);
}

// Two refunds at once that together take more than was paid: one passes the
// check, the other is refused and reaches no provider.
TEST_F(RefundsTest, TwoRefundsAtOnceCannotBothTakeWhatIsLeft) {
  const Route& r = kRoutes[0];
  for (int round = 0; round < 3; ++round) {
    const std::string project = NewProject();
    const std::string id = CreatePaid(r, project);
    const std::string ids[] = {utils::ObjectId::New().Hex(), utils::ObjectId::New().Hex()};
    comm::NatsResponse got[2];
    {
      std::jthread a([&] { got[0] = Refund(r, ids[0], id, 700); });
      std::jthread b([&] { got[1] = Refund(r, ids[1], id, 700); });
    }
    EXPECT_EQ((got[0].ErrorNo == 200) + (got[1].ErrorNo == 200), 1) << got[0].ErrorDesc << " / " << got[1].ErrorDesc;
    EXPECT_EQ(Payment(id)->Refunded, 700);
    EXPECT_EQ((RefundState(ids[0]) == "<none>") + (RefundState(ids[1]) == "<none>"), 1);
    EXPECT_EQ(Payment(id)->State, "paid");
  }
}

// A request that ended (a crash) after recording its refund, before or
// after holding its amount on the payment, before the record says so: the
// next request for the same refund id completes it with one hold, and the
// refund sync, finding it never reached its provider, ends it failed and
// gives back whatever it held.
TEST_F(RefundsTest, ARefundLeftBetweenItsRecordAndItsHoldIsRecovered) {
  struct Case {
    const char* name;
    const Route& route;
    bool held;      // the hold was made before the crash
    bool request;   // recovered by the next request (else by the sync)
    int64_t taken;  // refunded by another refund in between
  } cases[] = {
      {"held, asked again", kRoutes[0], true, true, 0},
      {"not held, asked again", kRoutes[0], false, true, 0},
      {"not held, asked again once more than is left", kRoutes[0], false, true, 800},
      {"held, found by the sync", kRoutes[1], true, false, 0},
      {"not held, found by the sync", kRoutes[1], false, false, 0},
  };
  for (const auto& c : cases) {
    const std::string project = NewProject();
    const std::string out_trade_no = CreatePaid(c.route, project);
    const std::string id = utils::ObjectId::New().Hex();
    LeaveHalfBegun(c.route, id, out_trade_no, project, 500, c.held);
    if (c.taken > 0) {
      EXPECT_EQ(Refund(c.route, utils::ObjectId::New().Hex(), out_trade_no, c.taken).ErrorNo, 200) << c.name;
    }
    const size_t calls = RefundCalls(c.route);
    if (c.taken > 0) {
      // Refused as a new request would be: no record, no provider call.
      auto env = Refund(c.route, id, out_trade_no, 500);
      EXPECT_EQ(env.ErrorNo, 400) << c.name;
      EXPECT_NE(env.ErrorDesc.find("exceeds what is left"), std::string::npos) << c.name << ": " << env.ErrorDesc;
      EXPECT_EQ(RefundCalls(c.route), calls) << c.name;
      EXPECT_EQ(RefundState(id), "<none>") << c.name;
      EXPECT_EQ(Payment(out_trade_no)->Refunded, c.taken) << c.name;
    } else if (c.request) {
      auto env = Refund(c.route, id, out_trade_no, 500);
      EXPECT_EQ(env.ErrorNo, 200) << c.name << ": " << env.ErrorDesc;
      EXPECT_EQ(RefundCalls(c.route), calls + 1) << c.name;
      EXPECT_TRUE(test::WaitFor([&] { return RefundState(id) == "success"; })) << c.name << ": " << RefundState(id);
      EXPECT_EQ(Refunds().Find(id).value()->Held, 1) << c.name;
      EXPECT_EQ(Payment(out_trade_no)->Refunded, 500) << c.name;
      EXPECT_EQ(RefundEvents(project), 1u) << c.name;
      // What is left is 750 fen, held once: a refund of 751 is refused.
      auto more = Refund(c.route, utils::ObjectId::New().Hex(), out_trade_no, 751);
      EXPECT_EQ(more.ErrorNo, 400) << c.name;
    } else {
      auto syncing = NewInstance(true);
      EXPECT_TRUE(test::WaitFor([&] { return RefundState(id) == "failed"; })) << c.name << ": " << RefundState(id);
      // The sync's due query has its index, made at the sync's start.
      EXPECT_TRUE(test::WaitFor([&] {
        auto names = db::IndexNames(*shared_->Mongo, ledger::kRefundsCollection).value();
        return std::count(names.begin(), names.end(), "refunds_due") == 1;
      })) << c.name;
      EXPECT_EQ(RefundCalls(c.route), calls) << c.name;
      EXPECT_EQ(RefundEvents(project), 0u) << c.name;
      EXPECT_EQ(Payment(out_trade_no)->Refunded.value_or(0), 0) << c.name;
    }
    EXPECT_EQ(Payment(out_trade_no)->Refunding.value_or(0), 0) << c.name;
    EXPECT_FALSE(HoldNamed(out_trade_no, id)) << c.name;
    EXPECT_EQ(Payment(out_trade_no)->State, "paid") << c.name;
  }
}

// One order asked of Alipay, then of WeChat Pay: two attempts; whichever is
// paid names its provider in the one success event; both paid: the second
// is refunded at its own provider, once, with one refund event, and the
// payment stays paid; an order paid is not asked of a provider again.
TEST_F(RefundsTest, AnOrderAskedOfTwoProvidersIsPaidOnceAndASecondPaymentRefunded) {
  const Route& ali = kRoutes[0];
  const Route& wx = kRoutes[1];
  struct Case {
    const char* name;
    std::vector<const Route*> paid;  // in order
    int32_t pay_mode;                // of the success event
  };
  const Case cases[] = {
      {"wechat pay paid", {&wx}, WECHATPAY},
      {"alipay paid", {&ali}, ALIPAY},
      {"both paid", {&ali, &wx}, ALIPAY},
      {"both paid, wechat pay first", {&wx, &ali}, WECHATPAY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = NewProject();
    const std::string order = utils::ObjectId::New().Hex();
    const std::string id = project + "_" + order;
    for (int32_t pay_mode : {ALIPAY, WECHATPAY}) {
      auto env = CreateQr(project, order, pay_mode);
      ASSERT_EQ(env.ErrorNo, 200) << env.ErrorDesc;
    }
    auto p = Payment(id);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Attempts.size(), 2u);
    EXPECT_EQ(p->Attempts[0]->PayMode, ALIPAY);
    EXPECT_EQ(p->Attempts[1]->PayMode, WECHATPAY);
    EXPECT_EQ(p->Attempts[0]->Amount, 1250);
    EXPECT_EQ(p->Attempts[1]->State, "pending");
    const size_t refunds_before = RefundCalls(ali) + RefundCalls(wx);
    for (const Route* r : c.paid) ASSERT_TRUE(NotifyPaid(*r, id)) << r->name;
    // A provider's retry of the second payment's notification changes nothing.
    ASSERT_TRUE(NotifyPaid(*c.paid.back(), id));
    ASSERT_TRUE(test::WaitFor([&] { return Succ(project) == 1u; }));
    EXPECT_EQ(LastSucc(project).at("payMode").as_int64(), c.pay_mode);
    p = Payment(id);
    EXPECT_EQ(p->State, "paid");
    EXPECT_EQ(p->PayMode, c.pay_mode);
    if (c.paid.size() == 2) {
      const size_t second = c.paid.back()->pay_mode == ALIPAY ? 0 : 1;
      const std::string refund_id = SecondPaymentRefundId(*p, second);
      EXPECT_EQ(p->Attempts[second]->State, "paid");
      EXPECT_EQ(p->Attempts[second]->Duplicate, 1);
      ASSERT_TRUE(test::WaitFor([&] { return RefundState(refund_id) == "success"; })) << RefundState(refund_id);
      auto rec = Refunds().Find(refund_id).value();
      EXPECT_EQ(rec->Reason, "duplicate payment");
      EXPECT_EQ(rec->PayMode, c.paid.back()->pay_mode);
      EXPECT_EQ(rec->Amount, 1250);
      EXPECT_EQ(RefundCalls(ali) + RefundCalls(wx), refunds_before + 1);
      EXPECT_TRUE(test::WaitFor([&] { return RefundEvents(project) == 1u; }));
    }
    std::this_thread::sleep_for(300ms);  // anything more a repeat might bring
    EXPECT_EQ(Succ(project), 1u);
    EXPECT_EQ(Fail(project), 0u);
    EXPECT_EQ(Payment(id)->State, "paid");
    EXPECT_EQ(Payment(id)->Refunded, std::nullopt);
    EXPECT_EQ(RefundEvents(project), c.paid.size() == 2 ? 1u : 0u);
    EXPECT_EQ(RefundCalls(ali) + RefundCalls(wx), refunds_before + (c.paid.size() == 2 ? 1 : 0));

    // Paid: no provider is asked again.
    const size_t creations = Creations();
    for (int32_t pay_mode : {ALIPAY, WECHATPAY}) {
      auto env = CreateQr(project, order, pay_mode);
      EXPECT_EQ(env.ErrorNo, 400);
      EXPECT_NE(env.ErrorDesc.find("already paid"), std::string::npos) << env.ErrorDesc;
    }
    EXPECT_EQ(Creations(), creations);
  }
}

// With Ledger.RefundDuplicates off a second payment is only recorded: the
// attempt paid and marked, no refund, no second success event.
TEST_F(RefundsTest, ASecondPaymentIsLeftPaidWithTheAutomaticRefundOff) {
  auto conf = std::make_shared<conf::AppConf>(*primary_->deps->Conf);
  conf->Ledger.RefundDuplicates = false;
  auto off = std::make_shared<pay::Deps>(*primary_->deps);
  off->Conf = conf;
  const std::string project = NewProject();
  const std::string order = utils::ObjectId::New().Hex();
  const std::string id = project + "_" + order;
  for (int32_t pay_mode : {ALIPAY, WECHATPAY}) {
    auto env = CreateQr(project, order, pay_mode);
    ASSERT_EQ(env.ErrorNo, 200) << env.ErrorDesc;
  }
  ASSERT_TRUE(NotifyPaid(kRoutes[0], id));
  const size_t refunds_before = RefundCalls(kRoutes[1]);
  ledger::Trade t;
  t.Project = project;
  t.OrderId = order;
  t.PayMode = WECHATPAY;
  t.Mode = SINGLE;
  t.AmountFen = 1250;
  testing::LogCapture logs;
  auto applied = pay::LedgerOf(*off).Apply(t, ledger::Report::kPaid);
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(*applied, ledger::Applied::kDuplicate);
  size_t lines = 0;
  for (const auto& l : logs.Lines()) lines += l.message.find("paid a second time") != std::string::npos;
  EXPECT_EQ(lines, 1u);
  auto p = Payment(id);
  EXPECT_EQ(p->State, "paid");
  EXPECT_EQ(p->PayMode, ALIPAY);
  EXPECT_EQ(p->Attempts[1]->State, "paid");
  EXPECT_EQ(p->Attempts[1]->Duplicate, 1);
  EXPECT_FALSE(Refunds().Find(SecondPaymentRefundId(*p, 1)).value());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(RefundCalls(kRoutes[1]), refunds_before);
  EXPECT_EQ(RefundEvents(project), 0u);
  EXPECT_EQ(Succ(project), 1u);
}

// An order asked of Alipay, then of WeChat Pay: once WeChat Pay took it the
// Alipay trade is closed at its gateway. A buyer who paid the Alipay QR code
// just before that close (the gateway finds the trade paid at the close)
// makes it the order's payment, and the WeChat Pay order is closed instead,
// or refunded when it was paid as well (not with the automatic refund off).
TEST_F(RefundsTest, ALaterProviderClosesTheEarlierAttemptUnlessTheBuyerPaidIt) {
  using T = testing::GatewayTrade;
  struct Case {
    const char* name;
    T alipay_at_close;          // how the Alipay gateway finds its trade when closed
    T wechat_at_close;          // and the WeChat Pay gateway its order
    bool refund_duplicates;     // Ledger.RefundDuplicates
    int wechat_reply;           // the WeChat Pay creation's ErrorNo
    std::vector<std::string> states;  // the attempts' after the creation
    int32_t pay_mode;           // of the success event; -1: none yet
    bool refunded;              // a second payment refunded
  };
  const Case cases[] = {
      {"wechat pay asked last", T::kUnpaid, T::kUnpaid, true, 200, {"failed", "pending"}, -1, false},
      {"alipay paid before its close", T::kPaidAtClose, T::kUnpaid, true, 400, {"paid", "failed"}, ALIPAY, false},
      {"both paid", T::kPaidAtClose, T::kPaidAtClose, true, 400, {"paid", "paid"}, ALIPAY, true},
      {"both paid, no automatic refund", T::kPaidAtClose, T::kPaidAtClose, false, 400, {"paid", "paid"}, ALIPAY,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = NewProject();
    const std::string order = utils::ObjectId::New().Hex();
    const std::string id = project + "_" + order;
    ASSERT_EQ(CreateQr(project, order, ALIPAY).ErrorNo, 200);
    SetTrade(ALIPAY, id, c.alipay_at_close);
    SetTrade(WECHATPAY, id, c.wechat_at_close);
    const size_t refunds_before = RefundCalls(kRoutes[0]) + RefundCalls(kRoutes[1]);
    // Read by the ledger at each request; none other is in flight here.
    (**conf_).Ledger.RefundDuplicates = c.refund_duplicates;
    auto env = CreateQr(project, order, WECHATPAY);
    (**conf_).Ledger.RefundDuplicates = true;
    EXPECT_EQ(env.ErrorNo, c.wechat_reply) << env.ErrorDesc;
    if (c.wechat_reply != 200) {
      EXPECT_NE(env.ErrorDesc.find("already paid"), std::string::npos) << env.ErrorDesc;
    }
    EXPECT_EQ(Closes(ALIPAY, id), 1u);
    EXPECT_EQ(Closes(WECHATPAY, id), c.pay_mode == -1 ? 0u : 1u);
    EXPECT_EQ(alipay_->Trade(id), c.alipay_at_close == T::kUnpaid ? T::kClosed : T::kPaid);
    EXPECT_EQ(AttemptStates(id), c.states);
    auto p = Payment(id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->State, c.pay_mode == -1 ? "pending" : "paid");

    if (c.pay_mode == -1) {
      // The buyer pays the one order still open.
      ASSERT_TRUE(NotifyPaid(kRoutes[1], id));
      EXPECT_EQ(AttemptStates(id), (std::vector<std::string>{"failed", "paid"}));
    } else {
      // The paid trade's own notification comes late: it changes nothing.
      ASSERT_TRUE(NotifyPaid(kRoutes[0], id));
    }
    const int32_t paid_with = c.pay_mode == -1 ? WECHATPAY : c.pay_mode;
    ASSERT_TRUE(test::WaitFor([&] { return Succ(project) == 1u; }));
    EXPECT_EQ(LastSucc(project).at("payMode").as_int64(), paid_with);
    const std::string refund_id = SecondPaymentRefundId(*Payment(id), 1);
    if (c.refunded) {
      ASSERT_TRUE(test::WaitFor([&] { return RefundState(refund_id) == "success"; })) << RefundState(refund_id);
      EXPECT_EQ(Refunds().Find(refund_id).value()->PayMode, WECHATPAY);
      EXPECT_TRUE(test::WaitFor([&] { return RefundEvents(project) == 1u; }));
    }
    if (c.states == std::vector<std::string>{"paid", "paid"}) {
      EXPECT_EQ(Payment(id)->Attempts[1]->Duplicate, 1);
    }
    std::this_thread::sleep_for(300ms);  // anything more a repeat might bring
    EXPECT_EQ(Succ(project), 1u);
    EXPECT_EQ(Fail(project), 0u);
    EXPECT_EQ(RefundEvents(project), c.refunded ? 1u : 0u);
    EXPECT_EQ(RefundCalls(kRoutes[0]) + RefundCalls(kRoutes[1]), refunds_before + (c.refunded ? 1 : 0));
    if (!c.refunded) {
      EXPECT_FALSE(Refunds().Find(refund_id).value());
    }
    EXPECT_EQ(Payment(id)->PayMode, paid_with);

    // Paid: neither provider is asked to create or close anything again.
    const size_t creations = Creations();
    const size_t closes = Closes(ALIPAY, id) + Closes(WECHATPAY, id);
    for (int32_t pay_mode : {ALIPAY, WECHATPAY}) {
      auto again = CreateQr(project, order, pay_mode);
      EXPECT_EQ(again.ErrorNo, 400);
      EXPECT_NE(again.ErrorDesc.find("already paid"), std::string::npos) << again.ErrorDesc;
    }
    EXPECT_EQ(Creations(), creations);
    EXPECT_EQ(Closes(ALIPAY, id) + Closes(WECHATPAY, id), closes);
  }
}

// What the close at the creation left open, the sync finds: it asks every
// attempt still pending, closes each that expired, and closes one that the
// order's payment through another attempt made useless.
TEST_F(RefundsTest, TheSyncChecksAndClosesEveryAttempt) {
  using T = testing::GatewayTrade;
  struct Case {
    const char* name;
    T alipay;      // the Alipay trade when the sync asks
    bool expired;  // both attempts past their expiry
    std::string state;
    std::vector<std::string> states;
    uint64_t succ, fail;
  };
  const Case cases[] = {
      {"both expired unpaid", T::kUnpaid, true, "failed", {"failed", "failed"}, 0, 1},
      {"the earlier one paid, its notification lost", T::kPaid, false, "paid", {"paid", "failed"}, 1, 0},
  };
  std::vector<std::pair<const Case*, std::pair<std::string, std::string>>> made;  // case, (project, id)
  // Alipay refuses the closes at the creations: both attempts stay pending.
  alipay_->SetRawMember("alipay.trade.close",
                        R"({"code":"40004","msg":"Business Failed","sub_code":"ACQ.SYSTEM_ERROR","sub_msg":"系统异常"})");
  for (const Case& c : cases) {
    const std::string project = NewProject();
    const std::string order = utils::ObjectId::New().Hex();
    const std::string id = project + "_" + order;
    ASSERT_EQ(CreateQr(project, order, ALIPAY).ErrorNo, 200);
    SetTrade(ALIPAY, id, T::kUnpaid);
    SetTrade(WECHATPAY, id, T::kUnpaid);
    ASSERT_EQ(CreateQr(project, order, WECHATPAY).ErrorNo, 200);
    EXPECT_EQ(AttemptStates(id), (std::vector<std::string>{"pending", "pending"})) << c.name;
    SetTrade(ALIPAY, id, c.alipay);
    made.push_back({&c, {project, id}});
  }
  alipay_->SetRawMember("alipay.trade.close", "");
  for (const auto& [c, m] : made) PaymentDue(m.second, c->expired);
  PaymentSync sync(primary_->deps);
  for (const auto& [c, m] : made) {
    SCOPED_TRACE(c->name);
    const auto& [project, id] = m;
    EXPECT_TRUE(test::WaitFor([&] { return AttemptStates(id) == c->states; }, 10000ms)) << AttemptStates(id).size();
    EXPECT_TRUE(test::WaitFor([&] { return Succ(project) == c->succ && Fail(project) == c->fail; }));
    EXPECT_EQ(Payment(id)->State, c->state);
    EXPECT_EQ(single_wx_->Trade(id), T::kClosed);
    EXPECT_EQ(alipay_->Trade(id), c->expired ? T::kClosed : T::kPaid);
    if (c->succ == 1) {
      EXPECT_EQ(LastSucc(project).at("payMode").as_int64(), ALIPAY);
    }
  }
}

// Two providers asked for one order at the same moment: one record with one
// attempt of each, only the one asked last left open, no event.
TEST_F(RefundsTest, TwoAttemptsAskedAtOnceLeaveOneRecordAndOneOpenAttempt) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string project = NewProject();
    const std::string order = utils::ObjectId::New().Hex();
    const std::string id = project + "_" + order;
    comm::NatsResponse got[2];
    {
      std::jthread a([&] { got[0] = CreateQr(project, order, ALIPAY); });
      std::jthread b([&] { got[1] = CreateQr(project, order, WECHATPAY); });
    }
    auto p = Payment(id);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Attempts.size(), 2u);
    EXPECT_NE(p->Attempts[0]->PayMode, p->Attempts[1]->PayMode);
    EXPECT_EQ(p->State, "pending");
    const size_t last = ledger::AskedAfter(*p, 1, 0) ? 1 : 0;
    EXPECT_EQ(p->Attempts[last]->State, "pending");
    EXPECT_EQ(p->Attempts[1 - last]->State, "failed");
    // The record's own fields name the attempt left open.
    EXPECT_EQ(p->PayMode, p->Attempts[last]->PayMode);
    EXPECT_EQ(got[*p->Attempts[last]->PayMode].ErrorNo, 200) << got[*p->Attempts[last]->PayMode].ErrorDesc;
    EXPECT_EQ(Succ(project) + Fail(project), 0u);
  }
}

// The attempt written last is the one asked last and the one the record's
// fields name, though its request read the store's clock before the other's.
TEST_F(RefundsTest, TheAttemptWrittenLastIsAskedLastWhateverClockItsRequestRead) {
  const std::string project = NewProject();
  const std::string order = utils::ObjectId::New().Hex();
  ledger::Ledger l = pay::LedgerOf(*primary_->deps);
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(l.Created({project, order, WECHATPAY, SINGLE, "", 1250, "", "", ""}, now));
  ASSERT_TRUE(l.Created({project, order, ALIPAY, SINGLE, "", 1250, "", "", ""}, now - 2s));
  auto p = Payment(project + "_" + order);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Attempts.size(), 2u);
  EXPECT_EQ(p->Attempts[1]->PayMode, ALIPAY);
  EXPECT_TRUE(ledger::AskedAfter(*p, 1, 0));
  EXPECT_EQ(p->PayMode, ALIPAY);
  EXPECT_EQ(p->ExpireTime.UnixMilli(), p->Attempts[1]->ExpireTime.UnixMilli());
}

// The creation that made the record is answered after another account's
// attempt was added and accepted: it closes itself, as a superseded one.
TEST_F(RefundsTest, ACreationAnsweredAfterALaterAttemptClosesItself) {
  const std::string project = NewProject();
  const std::string order = utils::ObjectId::New().Hex();
  const std::string id = project + "_" + order;
  SetTrade(ALIPAY, id, testing::GatewayTrade::kUnpaid);
  alipay_->SetDelay(1000ms);
  comm::NatsResponse first;
  {
    std::jthread a([&] { first = CreateQr(project, order, ALIPAY); });
    ASSERT_TRUE(test::WaitFor([&] { return Payment(id).has_value(); }));
    auto second = CreateQr(project, order, WECHATPAY);
    EXPECT_EQ(second.ErrorNo, 200) << second.ErrorDesc;
  }
  alipay_->SetDelay(0ms);
  EXPECT_NE(first.ErrorNo, 200);
  EXPECT_NE(first.ErrorDesc.find("supersedes this payment"), std::string::npos) << first.ErrorDesc;
  auto p = Payment(id);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Attempts.size(), 2u);
  EXPECT_EQ(p->Attempts[0]->State, "failed");
  EXPECT_EQ(p->Attempts[1]->State, "pending");
  EXPECT_EQ(p->PayMode, WECHATPAY);
  EXPECT_EQ(alipay_->Trade(id), testing::GatewayTrade::kClosed);
  EXPECT_EQ(Succ(project) + Fail(project), 0u);
}

// A second payment's automatic refund that its provider refused is asked
// again by the refund sync, under the same refund id, until it is made.
TEST_F(RefundsTest, ARefusedRefundOfASecondPaymentIsAskedAgainByTheRefundSync) {
  const std::string project = NewProject();
  const std::string order = utils::ObjectId::New().Hex();
  const std::string id = project + "_" + order;
  for (int32_t pay_mode : {ALIPAY, WECHATPAY}) ASSERT_EQ(CreateQr(project, order, pay_mode).ErrorNo, 200);
  ASSERT_TRUE(NotifyPaid(kRoutes[0], id));
  const size_t calls = RefundCalls(kRoutes[1]);
  single_wx_->SetBusinessError("POST", "/v3/refund/domestic/refunds", 403, "NOT_ENOUGH", "基本账户余额不足");
  ASSERT_TRUE(NotifyPaid(kRoutes[1], id));
  const std::string refund_id = SecondPaymentRefundId(*Payment(id), 1);
  EXPECT_EQ(RefundState(refund_id), "failed");
  EXPECT_EQ(RefundCalls(kRoutes[1]), calls + 1);
  single_wx_->ClearAnswers();
  {
    auto syncing = NewInstance(true);
    AllDue();
    EXPECT_TRUE(test::WaitFor([&] { return RefundState(refund_id) == "success"; }, 15000ms)) << RefundState(refund_id);
  }
  EXPECT_EQ(RefundCalls(kRoutes[1]), calls + 2);
  EXPECT_TRUE(test::WaitFor([&] { return RefundEvents(project) == 1u; }));
  auto [msg_id, body] = LastRefundEvent(project);
  EXPECT_EQ(msg_id, refund_id + ":success");
  EXPECT_EQ(Succ(project), 1u);
  EXPECT_EQ(Payment(id)->State, "paid");
}

}  // namespace
}  // namespace paysvc::bus
