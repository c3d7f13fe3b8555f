// The payment ledger end to end: payments created over the bus through the
// real strategies and clients, notifications posted to the HTTP routes as the
// providers post them, and the status sync asking the loopback gateways, with
// events read back from a real JetStream and records from the
// MongoDB-compatible server. The sync runs with short settings (first check
// after 1 s, a scan every second).
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "bus/multi_ali_pay.hpp"
#include "bus/nats.hpp"
#include "bus/payment_sync.hpp"
#include "comm/nats_handles.hpp"
#include "comm/nats_stream.hpp"
#include "comm/nats_watcher.hpp"
#include "comm/pay/records.hpp"
#include "db/collection.hpp"
#include "db/indexes.hpp"
#include "db/mongo_db.hpp"
#include "db/repo/repo.hpp"
#include "ledger/ledger.hpp"
#include "pay/pay.hpp"
#include "tests/integration/api/http_client.hpp"
#include "tests/integration/api/service_fixture.hpp"
#include "tests/integration/bus/bus_handlers_fixture.hpp"
#include "tests/integration/ledger/ledger_fixture.hpp"
#include "tests/integration/bus/bus_provider_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stack.hpp"
#include "utils/json.hpp"
#include "utils/object_id.hpp"

namespace paysvc::bus {
namespace {

namespace json = boost::json;
using api::testing::Fetch;
using api::testing::Reply;
using testing::GatewayTrade;
using testing::WechatGateway;
using V = api::testing::bhttp::verb;

constexpr const char* kSpMchId = "1900000500";
constexpr const char* kSubMchId = "1900000519";

// One provider account and how its notifications reach us.
using test::kRoutes;
using test::Route;

std::string NewProject() { return test::NewProject("led"); }

// A service instance: its own dependencies record with its own bus
// connection, HTTP service and (when started) sync, on the shared database,
// configuration and provider clients.
struct Instance {
  std::shared_ptr<pay::Deps> deps;
  std::unique_ptr<test::RunningBus> bus;
  std::unique_ptr<api::testing::Running> http;
  std::unique_ptr<PaymentSync> sync;
};

// A payment whose expiry has passed, on a route, standing at the provider as given.
struct ExpiredCase {
  const Route& route;
  GatewayTrade at_provider;
};

class LedgerTest : public test::ProviderSuite {
 protected:
  static void SetUpTestSuite() {
    StartGateways("ledger", kSpMchId);
    auto conf = std::make_shared<conf::AppConf>(ProviderConf({"lumora", "2021000000000021", "2021000000000022", "1900000600"}));
    conf->Nats.Url = testing::Stack::Shared().NatsUrl();
    conf->Nats.ReconnDelaySecond = 1;
    conf->Jwt.Key = std::string(api::testing::kJwtKey);
    conf->SessionKey = "session-key!";
    conf->Sync = {true, 1, 1, 2, 0, 20, 1};
    // A window of a few seconds: one event per move is the ledger's own
    // doing, not JetStream's dropping a second push of it.
    conf->Nats.DuplicateWindowSecond = kShortWindow.count();
    // Acknowledged outbox entries cleared off the answer path, as start-up does.
    shared_ = test::NewSharedDeps(conf, "ledger",
                                  model::MultiSeller{"", "shop-a", kSubMchId, "202312ledger-token", "2088000000000021"});
    primary_ = NewInstance(false, true).release();
    caller_ = comm::NewNatsBus2(conf->Nats.Url, 0, 1, {}, {}).value().release();
  }

  // Also runs after a set-up that stopped part way; with the tests repeated
  // in one process, a pointer left from the round before would be freed twice.
  static void TearDownTestSuite() {
    delete caller_;
    delete primary_;
    if (shared_ != nullptr && shared_->Mongo) (void)shared_->Mongo->Database.Drop();
    delete shared_;
    caller_ = nullptr;
    primary_ = nullptr;
    shared_ = nullptr;
    StopGateways();
  }

  // The primary is built as start-up builds it; a second instance leaves out
  // the stream watcher, whose idle fetch would hold up its teardown.
  static std::unique_ptr<Instance> NewInstance(bool with_sync, bool primary = false) {
    auto in = std::make_unique<Instance>();
    in->deps = std::make_shared<pay::Deps>(*shared_);
    test::StdoutCapture banners;
    std::shared_ptr<comm::NatsBus> bus;
    if (primary) {
      bus = NewNatsBus(in->deps).value();
    } else {
      bus = comm::NewNatsBus2(shared_->Conf->Nats.Url, 0, 1, {}, RegistryReplyers(in->deps)).value();
      bus->SetStreamDuplicates(DuplicateWindow(shared_->Conf->Nats));
    }
    in->deps->Bus = bus.get();
    in->bus = std::make_unique<test::RunningBus>(bus);
    in->http = std::make_unique<api::testing::Running>(api::NewHttpService(in->deps).value());
    (void)banners.Take();
    if (with_sync) in->sync = std::make_unique<PaymentSync>(in->deps);
    return in;
  }

  static ledger::Ledger Ledger() { return pay::LedgerOf(*primary_->deps); }

  // A payment created at the provider through the bus subject of its route.
  static std::string Create(const Route& r, const std::string& project, const std::string& order) {
    const auto [subject, body] = test::Creation(r, project, order);
    auto env = test::Envelope(test::Ask(*caller_, subject, body, std::chrono::milliseconds(10000)));
    EXPECT_EQ(env.ErrorNo, 200) << env.ErrorDesc;
    return project + "_" + order;
  }

  static WechatGateway& WechatOf(const Route& r) { return r.mode == MULTI ? *multi_wx_ : *single_wx_; }
  static void SetTrade(const Route& r, const std::string& out_trade_no, GatewayTrade state) {
    if (r.pay_mode == ALIPAY) {
      alipay_->SetTrade(out_trade_no, state);
    } else {
      WechatOf(r).SetTrade(out_trade_no, state);
    }
  }

  // Posts a provider notification; true when the provider was told it arrived.
  static bool Notify(const Instance& in, const Route& r, const std::string& out_trade_no, const std::string& state,
                     bool refund = false) {
    if (r.pay_mode == ALIPAY) {
      Reply rep = Fetch(in.http->Port(), V::post, r.path, {{"Content-Type", "application/x-www-form-urlencoded"}},
                        alipay_->MakeNotification({{"out_trade_no", out_trade_no}, {"trade_status", state},
                                                   {"trade_no", "2024010122001400000000000001"}}));
      return rep.body == "success";
    }
    const WechatGateway& gw = WechatOf(r);
    const std::string resource =
        refund ? json::serialize(json::object{{"mchid", gw.Config().mch_id}, {"out_trade_no", out_trade_no},
                                              {"refund_status", "SUCCESS"},
                                              {"amount", json::object{{"total", 1250}, {"refund", 1250}}}})
               : WechatGateway::TransactionResource(gw.Config().mch_id, out_trade_no, state, 1250,
                                                     r.mode == MULTI ? "wx-sp-app" : "wx-single-app");
    auto n = gw.MakeNotification(resource, refund ? "REFUND.SUCCESS" : "TRANSACTION.SUCCESS");
    Reply rep = Fetch(in.http->Port(), V::post, r.path, n.headers, n.body);
    return rep.body == R"({"code":"SUCCESS","message":"成功"})";
  }

  // Events stored on an address's stream (none consumes them here).
  static uint64_t Stored(const std::string& address) { return test::StoredEvents(*caller_, address); }
  static constexpr std::chrono::seconds kShortWindow{3};

  static uint64_t Succ(const std::string& project) { return Stored(comm::pay::NewAppPaySuccSubject(project)); }
  static uint64_t Fail(const std::string& project) { return Stored(comm::pay::NewAppPayFailSubject(project)); }

  static std::string State(const std::string& out_trade_no) {
    auto p = Ledger().Find(out_trade_no).value();
    return p ? p->State : "<none>";
  }

  // Makes a payment's next check due now, and with expired its expiry passed too.
  static void Due(const std::string& out_trade_no, bool expired) {
    const int64_t past = utils::Time::FromTimePoint(std::chrono::system_clock::now() - std::chrono::minutes(1)).UnixMilli();
    auto coll = shared_->Mongo->GetCollection(ledger::kPaymentsCollection);
    codec::BsonPtr filter(BCON_NEW("_id", BCON_UTF8(out_trade_no.c_str())));
    codec::BsonPtr update = expired ? codec::BsonPtr(BCON_NEW("$set", "{", "expireTime", BCON_DATE_TIME(past), "nextCheckTime",
                                                        BCON_DATE_TIME(past), "}"))
                                 : codec::BsonPtr(BCON_NEW("$set", "{", "nextCheckTime", BCON_DATE_TIME(past), "}"));
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_update_one(coll.get(), filter.get(), update.get(), nullptr, nullptr, &error))
        << error.message;
  }

  // One expired payment per case; (project, order id) of each, in order.
  std::vector<std::pair<std::string, std::string>> CreateExpired(std::span<const ExpiredCase> cases) {
    std::vector<std::pair<std::string, std::string>> made;
    for (const ExpiredCase& c : cases) {
      const std::string project = NewProject();
      const std::string id = Create(c.route, project, utils::ObjectId::New().Hex());
      SetTrade(c.route, id, c.at_provider);
      Due(id, true);
      made.emplace_back(project, id);
    }
    return made;
  }

  static inline pay::Deps* shared_ = nullptr;  // what every instance shares
  static inline Instance* primary_ = nullptr;
  static inline comm::NatsBus* caller_ = nullptr;
  testing::LogCapture quiet_logs_;
};

TEST_F(LedgerTest, EachCreationKeepsOnePendingRecordWithItsAccountAndAmount) {
  const Route no_seller{"multi wechat pay without a sub-merchant", WECHATPAY, MULTI, "", ""};
  struct Case {
    const Route& route;
    int32_t mode;  // of the account that made it
    std::string seller;
    int64_t fen;  // Create asks for 12.5 on the single subject, 1250 on the multi one
  };
  // Without a sub-merchant the single-merchant account serves the multi
  // subject's WeChat Pay request and reads its amount in yuan.
  const Case cases[] = {{kRoutes[0], SINGLE, "", 1250},       {kRoutes[1], SINGLE, "", 1250},
                        {kRoutes[2], MULTI, "shop-a", 1250},  {kRoutes[3], MULTI, "shop-a", 1250},
                        {no_seller, SINGLE, "tavix", 125000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route.name);
    const std::string project = NewProject();
    const std::string order = utils::ObjectId::New().Hex();
    const std::string id = Create(c.route, project, order);
    Create(c.route, project, order);  // asked again for the same order

    auto p = Ledger().Find(id).value();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Project, project);
    EXPECT_EQ(p->OrderId, order);
    EXPECT_EQ(p->PayMode, c.route.pay_mode);
    EXPECT_EQ(p->Mode, c.mode);
    EXPECT_EQ(p->SellerKey, c.seller);
    EXPECT_EQ(p->Amount, c.fen);
    EXPECT_EQ(p->State, "pending");
    // Each creation starts the ten minutes again.
    EXPECT_EQ(p->ExpireTime.UnixMilli() - p->UpdateTime.UnixMilli(), 600000);
    auto all = repo::RepoSession{{}, shared_->Mongo, nullptr};
    std::vector<model::Payment> same;
    repo::RepoSeachDocs(all, repo::DocSearchOptions{std::string(ledger::kPaymentsCollection),
                                                    repo::Map{{"orderId", repo::Value(order)}}, {}, std::nullopt},
                        same)
        .value();
    EXPECT_EQ(same.size(), 1u);

    // The detail subject answers the record in the envelope, null when unknown.
    auto env = test::Envelope(
        test::Ask(*caller_, "pay.payment.detail", R"({"project":")" + project + R"(","_id":")" + order + R"("})"));
    EXPECT_EQ(env.ErrorNo, 200);
    EXPECT_EQ(env.Result, model::ToJson(*Ledger().Find(id).value()));
  }
  auto unknown = test::Envelope(test::Ask(*caller_, "pay.payment.detail", R"({"project":"nobody","_id":"x"})"));
  EXPECT_EQ(unknown.ErrorNo, 200);
  EXPECT_EQ(unknown.Result, "null");
}

TEST_F(LedgerTest, RepeatedPartialRefundAndFinishedNotificationsStoreNothingMore) {
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    const std::string project = NewProject();
    const std::string id = Create(r, project, utils::ObjectId::New().Hex());
    const bool ali = r.pay_mode == ALIPAY;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Notify(*primary_, r, id, ali ? "TRADE_SUCCESS" : "SUCCESS"));
    EXPECT_EQ(Succ(project), 1u);
    EXPECT_EQ(State(id), "paid");
    if (ali) {
      // After a partial refund Alipay sends TRADE_SUCCESS again, and
      // TRADE_FINISHED when the refund period ends: the trade stays paid.
      EXPECT_TRUE(Notify(*primary_, r, id, "TRADE_SUCCESS"));
      EXPECT_TRUE(Notify(*primary_, r, id, "TRADE_FINISHED"));
      EXPECT_EQ(Succ(project), 1u);
      EXPECT_EQ(Fail(project), 0u);
    }
    // The full refund: TRADE_CLOSED after paid, or WeChat Pay's refund notification.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(Notify(*primary_, r, id, ali ? "TRADE_CLOSED" : "", !ali));
    EXPECT_EQ(Fail(project), 1u);
    EXPECT_EQ(Succ(project), 1u);
    EXPECT_EQ(State(id), "refunded");
  }
}

TEST_F(LedgerTest, ANotificationForATradeTheLedgerNeverSawIsTakenAsPending) {
  const std::string project = NewProject();
  const std::string order = utils::ObjectId::New().Hex();
  const std::string id = project + "_" + order;
  EXPECT_TRUE(Notify(*primary_, kRoutes[2], id, "TRADE_SUCCESS"));
  EXPECT_TRUE(Notify(*primary_, kRoutes[2], id, "TRADE_SUCCESS"));
  EXPECT_EQ(Succ(project), 1u);
  auto p = Ledger().Find(id).value();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->State, "paid");
  EXPECT_EQ(p->Project, project);
  EXPECT_EQ(p->OrderId, order);
  EXPECT_EQ(p->PayMode, ALIPAY);
  EXPECT_EQ(p->Mode, MULTI);
  EXPECT_EQ(p->TradeNo, "2024010122001400000000000001");
}

TEST_F(LedgerTest, ACrashBetweenPushAndLedgerWriteEndsWithOneEventAfterTheRetry) {
  const std::string project = NewProject();
  const std::string order = utils::ObjectId::New().Hex();
  const std::string id = Create(kRoutes[0], project, order);
  // What an instance that died after JetStream took the event left behind:
  // the event stored, the record still pending, the provider unanswered.
  model::OrderMsg event;
  event.Id = order;
  event.PayMode = ALIPAY;
  event.ModName = project;
  const std::string address = comm::pay::NewAppPaySuccSubject(project);
  ASSERT_TRUE(comm::PushMessage(**primary_->bus, address, event, {comm::PubMsgId(id + ":paid")}));
  ASSERT_EQ(State(id), "pending");

  EXPECT_TRUE(Notify(*primary_, kRoutes[0], id, "TRADE_SUCCESS"));  // the provider's retry
  EXPECT_EQ(Succ(project), 1u);
  EXPECT_EQ(State(id), "paid");

  // The stream the service made keeps message ids for the configured window
  // (48 hours by default; a few seconds in these tests).
  auto js = comm::JetStreamOf(caller_->GetNatsConn()).value();
  jsStreamInfo* raw = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  ASSERT_EQ(js_GetStreamInfo(&raw, js.get(), comm::ParseStreamAddress(address)->Stream.c_str(), nullptr, &jerr),
            NATS_OK);
  comm::JsStreamInfoPtr si(raw);
  EXPECT_EQ(si->Config->Duplicates, std::chrono::nanoseconds(kShortWindow).count());
}

TEST_F(LedgerTest, TheSyncFindsAPaymentWhoseNotificationIsWithheld) {
  auto sync = std::make_unique<PaymentSync>(primary_->deps);
  std::vector<std::pair<const Route*, std::string>> made;
  std::vector<std::string> projects;
  for (const Route& r : kRoutes) {
    projects.push_back(NewProject());
    const std::string id = Create(r, projects.back(), utils::ObjectId::New().Hex());
    SetTrade(r, id, GatewayTrade::kPaid);
    made.emplace_back(&r, id);
  }
  for (size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(made[i].first->name);
    // The first check is 1 s after creation; a scan runs every second.
    EXPECT_TRUE(test::WaitFor([&] { return Succ(projects[i]) == 1; }, std::chrono::seconds(8)));
    EXPECT_TRUE(test::WaitFor([&] { return State(made[i].second) == "paid"; }));
    // The notification arriving afterwards adds nothing.
    EXPECT_TRUE(Notify(*primary_, *made[i].first, made[i].second,
                       made[i].first->pay_mode == ALIPAY ? "TRADE_SUCCESS" : "SUCCESS"));
    EXPECT_EQ(Succ(projects[i]), 1u);
    EXPECT_EQ(Fail(projects[i]), 0u);
  }
}

TEST_F(LedgerTest, AnUnpaidPaymentIsCheckedAgainUntilItIsPaid) {
  auto sync = std::make_unique<PaymentSync>(primary_->deps);
  for (const Route& r : {kRoutes[0], kRoutes[3]}) {
    SCOPED_TRACE(r.name);
    const std::string project = NewProject();
    const std::string id = Create(r, project, utils::ObjectId::New().Hex());
    SetTrade(r, id, GatewayTrade::kUnpaid);
    auto checks = [&] { return Ledger().Find(id).value().value().Checks.value_or(0); };
    EXPECT_TRUE(test::WaitFor([&] { return checks() >= 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(State(id), "pending");
    EXPECT_EQ(Succ(project) + Fail(project), 0u);
    SetTrade(r, id, GatewayTrade::kPaid);
    // The move is recorded, then its event pushed.
    EXPECT_TRUE(test::WaitFor([&] { return State(id) == "paid"; }, std::chrono::seconds(10)));
    EXPECT_TRUE(test::WaitFor([&] { return Succ(project) == 1; }));
    EXPECT_EQ(Succ(project), 1u);
  }
}

TEST_F(LedgerTest, ADisabledProvidersPaymentsAreLeftAlone) {
  auto without = std::make_shared<pay::Deps>(*primary_->deps);
  without->Clients = without->Clients.WithoutClient({pay::WECHATPAY, pay::MULTI});
  const std::string left_project = NewProject(), checked_project = NewProject();
  const std::string left = left_project + "_" + utils::ObjectId::New().Hex();
  const std::string checked = checked_project + "_" + utils::ObjectId::New().Hex();
  ASSERT_TRUE(Ledger().Created(
      {left_project, left.substr(left_project.size() + 1), WECHATPAY, MULTI, "shop-a", 1250, "", "", ""}));
  ASSERT_TRUE(Ledger().Created(
      {checked_project, checked.substr(checked_project.size() + 1), ALIPAY, SINGLE, "", 1250, "", "", ""}));
  multi_wx_->SetTrade(left, GatewayTrade::kPaid);
  {
    testing::LogCapture logs;
    auto sync = std::make_unique<PaymentSync>(without);
    size_t lines = 0;
    for (const auto& l : logs.Lines()) lines += l.message.find("multi-merchant wechat pay client is not built") != std::string::npos;
    EXPECT_EQ(lines, 1u);
    // Once the other payment has had its checks, this one was due as long.
    EXPECT_TRUE(test::WaitFor(
        [&] { return Ledger().Find(checked).value().value().Checks.value_or(0) >= 2; }, std::chrono::seconds(10)));
  }
  auto p = Ledger().Find(left).value().value();
  EXPECT_EQ(p.State, "pending");
  EXPECT_FALSE(p.Checks.has_value());
  EXPECT_EQ(Succ(left_project), 0u);
}

TEST_F(LedgerTest, TheSyncClosesAnExpiredUnpaidPayment) {
  auto sync = std::make_unique<PaymentSync>(primary_->deps);
  using Case = ExpiredCase;
  // An Alipay trade nobody scanned does not exist at Alipay: closing it is moot.
  const Case cases[] = {{kRoutes[0], GatewayTrade::kUnpaid}, {kRoutes[0], GatewayTrade::kNotFound},
                        {kRoutes[1], GatewayTrade::kUnpaid}, {kRoutes[2], GatewayTrade::kUnpaid},
                        {kRoutes[3], GatewayTrade::kUnpaid}};
  const auto made = CreateExpired(cases);
  for (size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(cases[i].route.name);
    EXPECT_TRUE(test::WaitFor([&] { return State(made[i].second) == "failed"; }, std::chrono::seconds(8)));
    EXPECT_TRUE(test::WaitFor([&] { return Fail(made[i].first) == 1; }));
    EXPECT_EQ(Fail(made[i].first), 1u);
    EXPECT_EQ(Succ(made[i].first), 0u);
    if (cases[i].at_provider == GatewayTrade::kUnpaid) {
      const auto& r = cases[i].route;
      EXPECT_EQ(r.pay_mode == ALIPAY ? alipay_->Trade(made[i].second) : WechatOf(r).Trade(made[i].second),
                GatewayTrade::kClosed);
    }
  }
}

TEST_F(LedgerTest, AnExpiredPaymentThatWasPaidMeanwhileBecomesPaid) {
  auto sync = std::make_unique<PaymentSync>(primary_->deps);
  // Paid before the check, or paid as the close comes, which the provider refuses.
  using Case = ExpiredCase;
  const Case cases[] = {{kRoutes[0], GatewayTrade::kPaid}, {kRoutes[0], GatewayTrade::kPaidAtClose},
                        {kRoutes[1], GatewayTrade::kPaidAtClose}, {kRoutes[3], GatewayTrade::kPaidAtClose}};
  const auto made = CreateExpired(cases);
  for (size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(cases[i].route.name);
    EXPECT_TRUE(test::WaitFor([&] { return State(made[i].second) == "paid"; }, std::chrono::seconds(8)));
    EXPECT_TRUE(test::WaitFor([&] { return Succ(made[i].first) == 1; }));
    EXPECT_EQ(Succ(made[i].first), 1u);
    EXPECT_EQ(Fail(made[i].first), 0u);
  }
}

TEST_F(LedgerTest, TwoInstancesSyncingAtOnceGiveOneEventPerPayment) {
  auto second = NewInstance(true);
  auto sync = std::make_unique<PaymentSync>(primary_->deps);
  std::vector<std::pair<std::string, std::string>> made;
  for (int i = 0; i < 8; ++i) {
    const Route& r = kRoutes[i % 4];
    const std::string project = NewProject();
    const std::string id = Create(r, project, utils::ObjectId::New().Hex());
    SetTrade(r, id, GatewayTrade::kPaid);
    made.emplace_back(project, id);
  }
  for (const auto& [project, id] : made) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(test::WaitFor([&] { return State(id) == "paid"; }, std::chrono::seconds(10)));
    EXPECT_TRUE(test::WaitFor([&] { return Succ(project) == 1; }));
    EXPECT_EQ(Succ(project), 1u);
  }
}

TEST_F(LedgerTest, NotificationsRacingTheSyncGiveOneEvent) {
  auto second = NewInstance(false);
  auto sync = std::make_unique<PaymentSync>(primary_->deps);
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    const std::string project = NewProject();
    const std::string id = Create(r, project, utils::ObjectId::New().Hex());
    SetTrade(r, id, GatewayTrade::kPaid);
    Due(id, false);
    // The sync's check and copies of the notification on both instances at once.
    std::atomic<bool> answered_all{true};
    std::vector<std::thread> racers;
    racers.emplace_back([&] { sync->Scan(); });
    for (const Instance* in : {primary_, second.get()}) {
      racers.emplace_back([&, in] {
        for (int i = 0; i < 3; ++i) {
          if (!Notify(*in, r, id, r.pay_mode == ALIPAY ? "TRADE_SUCCESS" : "SUCCESS")) answered_all = false;
        }
      });
    }
    for (auto& t : racers) t.join();
    EXPECT_TRUE(answered_all);
    EXPECT_EQ(State(id), "paid");
    EXPECT_EQ(Succ(project), 1u);
  }
}

// Counts the moves the ledger recorded (the updates that matched).
class MoveCounter final : public ledger::LedgerObserver {
 public:
  void Moved(ledger::State, ledger::State to) override {
    std::lock_guard lock(mu_);
    (to == ledger::State::kPaid ? into_paid : into_unpaid)++;
    last = to;
  }
  void Conflict() override {}
  void Refused(std::string_view) override {}
  void Outbox(int64_t, std::chrono::seconds) override {}
  int into_paid = 0, into_unpaid = 0;
  std::optional<ledger::State> last;

 private:
  std::mutex mu_;
};

// Two reports on one pending payment, each made to compute its move from
// "pending" before either records it, then let through in a fixed order: the
// winner's whole Apply first, then the loser's.
class ForcedRace {
 public:
  ForcedRace(bool first_moves, bool second_moves) : movers_(int(first_moves) + int(second_moves)) {}
  std::function<void(ledger::State)> Hook(bool winner) {
    return [this, winner, first = true](ledger::State) mutable {
      if (!first) return;
      first = false;
      std::unique_lock lock(mu_);
      ++arrived_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return arrived_ == movers_ && (winner || winner_done_); });
    };
  }
  void WinnerDone() {
    std::lock_guard lock(mu_);
    winner_done_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int movers_;
  int arrived_ = 0;
  bool winner_done_ = false;
};

TEST_F(LedgerTest, RacingReportsPublishExactlyTheMovesTheLedgerRecorded) {
  using ledger::Report;
  using ledger::State;
  struct Named {
    const char* name;
    Report report;
  };
  const Named reports[] = {{"paid", Report::kPaid},
                           {"not paid", Report::kNotPaid},
                           {"closed", Report::kClosed},
                           {"refunded", Report::kRefunded},
                           {"unknown", Report::kUnpaid}};
  auto bus = comm::NewNatsBus2(shared_->Conf->Nats.Url, 0, 1, {}, {}).value();
  bus->SetStreamDuplicates(kShortWindow);
  ledger::OutboxClearer clearer(shared_->Mongo);
  for (const Named& a : reports) {
    for (const Named& b : reports) {
      for (bool a_wins : {true, false}) {
        const Named& winner = a_wins ? a : b;
        const Named& loser = a_wins ? b : a;
        SCOPED_TRACE(std::string(winner.name) + " wins over " + loser.name);
        MoveCounter moves;
        ledger::Ledger l(shared_->Conf->Sync, shared_->Mongo, bus.get(), &clearer, &moves);
        const std::string project = NewProject();
        const std::string order = utils::ObjectId::New().Hex();
        ASSERT_TRUE(l.Created({project, order, ALIPAY, SINGLE, "", 1250, "", "", ""}));
        ledger::Trade trade;
        trade.Project = project;
        trade.OrderId = order;
        trade.AmountFen = 1250;

        ForcedRace race(ledger::Next(State::kPending, winner.report).has_value(),
                        ledger::Next(State::kPending, loser.report).has_value());
        std::atomic<bool> failed{false};
        std::thread first([&] {
          if (!l.Apply(trade, winner.report, race.Hook(true))) failed = true;
          race.WinnerDone();
        });
        std::thread second([&] {
          if (!l.Apply(trade, loser.report, race.Hook(false))) failed = true;
        });
        first.join();
        second.join();
        clearer.Flush();
        EXPECT_FALSE(failed);

        // What applying the two one after the other records.
        int want_paid = 0, want_unpaid = 0;
        State state = State::kPending;
        for (Report r : {winner.report, loser.report}) {
          if (auto to = ledger::Next(state, r)) {
            (*to == State::kPaid ? want_paid : want_unpaid)++;
            state = *to;
          }
        }
        EXPECT_EQ(moves.into_paid, want_paid);
        EXPECT_EQ(moves.into_unpaid, want_unpaid);
        EXPECT_EQ(Succ(project), uint64_t(moves.into_paid));
        EXPECT_EQ(Fail(project), uint64_t(moves.into_unpaid));
        EXPECT_EQ(LedgerTest::State(ledger::OutTradeNo(project, order)), ledger::StateName(state));
        // Every published event's entry was cleared from the record.
        auto box = db::Collection(shared_->Mongo, std::string(ledger::kPaymentsCollection))
                       .FindOne<model::PaymentOutbox>(db::Doc().Text("_id", ledger::OutTradeNo(project, order)));
        ASSERT_TRUE(box && *box);
        EXPECT_EQ((*box)->MsgId, "");
      }
    }
  }
}

TEST_F(LedgerTest, APaymentWhoseRecordCannotBeWrittenNeverReachesTheProvider) {
  // A database name the store refuses: every write fails with the store's
  // text. The primary's handlers read the store when a request comes.
  const std::shared_ptr<db::MongoDB> kept = primary_->deps->Mongo;
  primary_->deps->Mongo =
      std::make_shared<db::MongoDB>(shared_->Mongo->Client, db::MongoDatabase(shared_->Mongo->Client, "no$such"));
  struct Restore {
    std::shared_ptr<db::MongoDB> store;
    ~Restore() {
      if (store) primary_->deps->Mongo = store;
    }
  } restore{kept};
  std::vector<std::string> ids;
  struct Case {
    const char* subject;
    int32_t pay_mode;
    bool multi;
  };
  const Case cases[] = {{"pay.single.crateQr", ALIPAY, false},           {"pay.single.crateQr", WECHATPAY, false},
                        {"comm.pay.multiPay.createqr", ALIPAY, true},    {"comm.pay.multiPay.createqr", WECHATPAY, true},
                        {"pay.single.wechatApp", WECHATPAY, false},      {"comm.pay.multiPay.wechatApp", WECHATPAY, true},
                        {"pay.single.wechatH5", WECHATPAY, false},       {"pay.single.alipayApp", ALIPAY, false},
                        {"comm.pay.multiPay.alipayApp", ALIPAY, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subject) + (c.pay_mode == ALIPAY ? " alipay" : " wechat pay"));
    const std::string project = NewProject();
    const std::string order = utils::ObjectId::New().Hex();
    const std::string id = project + "_" + order;
    const size_t alipay_before = alipay_->Requests().size();
    const size_t wechat_before = single_wx_->Requests().size() + multi_wx_->Requests().size();
    const std::string body = R"({"_id":")" + order + R"(","name":"VIP","amount":)" + (c.multi ? "1250" : "12.5") +
                             R"(,"project":")" + project + R"(","payMode":)" + std::to_string(c.pay_mode) +
                             (c.multi ? R"(,"sellerKey":"shop-a")" : "") + "}";
    auto env = test::Envelope(test::Ask(*caller_, c.subject, body, std::chrono::milliseconds(10000)));
    EXPECT_EQ(env.ErrorNo, 400);
    EXPECT_FALSE(env.ErrorDesc.empty());
    EXPECT_EQ(alipay_->Requests().size(), alipay_before);
    EXPECT_EQ(single_wx_->Requests().size() + multi_wx_->Requests().size(), wechat_before);
    ids.push_back(id);
  }
  primary_->deps->Mongo = std::exchange(restore.store, nullptr);
  for (const std::string& id : ids) EXPECT_EQ(State(id), "<none>") << id;
}

TEST_F(LedgerTest, ACreationTheProviderRefusesLeavesAFailedRecordAndNoEvent) {
  auto body = [](const std::string& project, const std::string& order) {
    return R"({"_id":")" + order + R"(","name":"VIP","amount":12.5,"project":")" + project + R"(","payMode":1})";
  };
  auto refused = [&](const std::string& project, const std::string& order) {
    single_wx_->SetBusinessError("POST", "/v3/pay/transactions/native", 400, "PARAM_ERROR", "refused");
    auto env = test::Envelope(test::Ask(*caller_, "pay.single.crateQr", body(project, order), std::chrono::milliseconds(10000)));
    single_wx_->ClearAnswers();
    return env.ErrorNo == 400;
  };
  const std::string project = NewProject();
  const std::string order = utils::ObjectId::New().Hex();
  EXPECT_TRUE(refused(project, order));
  EXPECT_EQ(State(project + "_" + order), "failed");
  EXPECT_EQ(Succ(project) + Fail(project), 0u);
  // The detail shows when it was refused, and only then.
  auto detail = [&] {
    return test::Envelope(test::Ask(*caller_, "pay.payment.detail",
                                    R"({"project":")" + project + R"(","_id":")" + order + R"("})"))
        .Result;
  };
  EXPECT_NE(detail().find(R"("refusedTime":"20)"), std::string::npos) << detail();
  // Asked again and taken: the order is pending, as if never refused.
  const std::string retried = Create(kRoutes[1], project, order);
  EXPECT_EQ(State(retried), "pending");
  EXPECT_EQ(detail().find("refusedTime"), std::string::npos) << detail();
  EXPECT_TRUE(refused(project, order));
  EXPECT_EQ(State(retried), "pending") << "the record the retry made pending is not this refusal's";

  // A record an earlier request made keeps its state when a later one is refused.
  const std::string paid_project = NewProject();
  const std::string id = Create(kRoutes[1], paid_project, order);
  EXPECT_TRUE(Notify(*primary_, kRoutes[1], id, "SUCCESS"));
  EXPECT_TRUE(refused(paid_project, order));
  EXPECT_EQ(State(id), "paid");
  const std::string pending = Create(kRoutes[1], NewProject(), order);
  EXPECT_TRUE(refused(pending.substr(0, pending.find('_')), order));
  EXPECT_EQ(State(pending), "pending");
  EXPECT_EQ(Succ(paid_project), 1u);
  EXPECT_EQ(Fail(paid_project), 0u);
}

TEST_F(LedgerTest, ANotificationWhoseFactsDifferFromTheRecordIsRefusedAndPushesNothing) {
  struct Case {
    const char* name;
    const Route& route;
    std::map<std::string, std::string> alipay;  // the Alipay notification's facts
    int64_t total;                              // WeChat Pay's amount.total
    const char* app_id;                         // WeChat Pay's appid
  };
  const Case cases[] = {
      {"alipay amount", kRoutes[0], {{"total_amount", "0.01"}, {"app_id", "2021000000000021"}}, 0, ""},
      {"alipay app id", kRoutes[0], {{"total_amount", "12.50"}, {"app_id", "2021000000000099"}}, 0, ""},
      {"alipay sub-merchant", kRoutes[2],
       {{"total_amount", "12.50"}, {"app_id", "2021000000000022"}, {"seller_id", "2088000000000099"}}, 0, ""},
      {"wechat pay amount", kRoutes[1], {}, 1, "wx-single-app"},
      {"wechat pay app id", kRoutes[1], {}, 1250, "wx-other-app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = NewProject();
    const std::string id = Create(c.route, project, utils::ObjectId::New().Hex());
    auto post = [&](bool right) {
      if (c.route.pay_mode == ALIPAY) {
        std::map<std::string, std::string> n{{"out_trade_no", id}, {"trade_status", "TRADE_SUCCESS"},
                                             {"trade_no", "2024010122001400000000000001"}};
        if (right) {
          n.insert({{"total_amount", "12.50"}, {"app_id", c.route.mode == MULTI ? "2021000000000022" : "2021000000000021"}});
          if (c.route.mode == MULTI) n["seller_id"] = "2088000000000021";
        } else {
          n.insert(c.alipay.begin(), c.alipay.end());
        }
        Reply rep = Fetch(primary_->http->Port(), V::post, c.route.path,
                          {{"Content-Type", "application/x-www-form-urlencoded"}}, alipay_->MakeNotification(n));
        return rep.body == "success";
      }
      auto n = single_wx_->MakeNotification(WechatGateway::TransactionResource(
          single_wx_->Config().mch_id, id, "SUCCESS", right ? 1250 : c.total, right ? "wx-single-app" : c.app_id));
      Reply rep = Fetch(primary_->http->Port(), V::post, c.route.path, n.headers, n.body);
      return rep.body == R"({"code":"SUCCESS","message":"成功"})";
    };
    EXPECT_FALSE(post(false));
    EXPECT_EQ(State(id), "pending");
    EXPECT_EQ(Succ(project) + Fail(project), 0u);
    EXPECT_TRUE(post(true));
    EXPECT_EQ(State(id), "paid");
    EXPECT_EQ(Succ(project), 1u);
  }
}

TEST_F(LedgerTest, StatesThatAreNotFinalMoveNothing) {
  struct Case {
    const char* name;
    const Route& route;
    const char* state;  // the notification's trade state; "" leaves the field out
  };
  const Case cases[] = {{"alipay WAIT_BUYER_PAY", kRoutes[0], "WAIT_BUYER_PAY"},
                        {"alipay without trade_status", kRoutes[0], ""},
                        {"alipay unknown", kRoutes[2], "TRADE_PENDING"},
                        {"wechat NOTPAY", kRoutes[1], "NOTPAY"},
                        {"wechat USERPAYING", kRoutes[1], "USERPAYING"},
                        {"wechat without trade_state", kRoutes[1], ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = NewProject();
    const std::string id = Create(c.route, project, utils::ObjectId::New().Hex());
    bool answered = false;
    if (c.route.pay_mode == ALIPAY) {
      std::map<std::string, std::string> n{{"out_trade_no", id}};
      if (*c.state != '\0') n["trade_status"] = c.state;
      Reply rep = Fetch(primary_->http->Port(), V::post, c.route.path,
                        {{"Content-Type", "application/x-www-form-urlencoded"}}, alipay_->MakeNotification(n));
      answered = rep.body == "success";
    } else {
      json::object resource = utils::ParseJson(WechatGateway::TransactionResource(single_wx_->Config().mch_id, id, c.state,
                                                                                   1250, "wx-single-app"))
                                  ->as_object();
      if (*c.state == '\0') resource.erase("trade_state");
      auto n = single_wx_->MakeNotification(json::serialize(resource));
      answered = Fetch(primary_->http->Port(), V::post, c.route.path, n.headers, n.body).body ==
                 R"({"code":"SUCCESS","message":"成功"})";
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(State(id), "pending");
    EXPECT_EQ(Succ(project) + Fail(project), 0u);
  }
}

TEST_F(LedgerTest, TheSyncMovesAsTheQueryAnswersSay) {
  // A query answer without a state, and WeChat Pay's REFUND for a payment
  // still pending (it was paid, then refunded).
  const std::string no_state_project = NewProject(), refund_project = NewProject();
  const std::string no_state = Create(kRoutes[0], no_state_project, utils::ObjectId::New().Hex());
  const std::string refunded = Create(kRoutes[1], refund_project, utils::ObjectId::New().Hex());
  alipay_->SetTrade(no_state, GatewayTrade::kUnpaid);
  alipay_->SetRawMember("alipay.trade.query", json::serialize(json::object{
      {"code", "10000"}, {"msg", "Success"}, {"out_trade_no", no_state}, {"total_amount", "12.50"}}));
  single_wx_->SetAnswer("GET", "/v3/pay/transactions/out-trade-no/" + refunded, 200,
                        json::serialize(json::object{{"appid", "wx-single-app"},
                                                     {"mchid", single_wx_->Config().mch_id},
                                                     {"out_trade_no", refunded},
                                                     {"transaction_id", "4200000000202401010000000001"},
                                                     {"trade_state", "REFUND"},
                                                     {"amount", json::object{{"total", 1250}, {"currency", "CNY"}}}}));
  {
    auto sync = std::make_unique<PaymentSync>(primary_->deps);
    auto checks = [&] { return Ledger().Find(no_state).value().value().Checks.value_or(0); };
    EXPECT_TRUE(test::WaitFor([&] { return checks() >= 2; }, std::chrono::seconds(10)));
    EXPECT_TRUE(test::WaitFor([&] { return State(refunded) == "paid"; }, std::chrono::seconds(10)));
  }
  alipay_->SetRawMember("alipay.trade.query", "");
  single_wx_->ClearAnswers();
  EXPECT_EQ(State(no_state), "pending");
  EXPECT_EQ(Succ(no_state_project) + Fail(no_state_project), 0u);
  EXPECT_EQ(Succ(refund_project), 1u);
  EXPECT_EQ(Fail(refund_project), 0u);
}

TEST_F(LedgerTest, AnOutboxEntryACrashLeftIsPublishedAgainWithItsMessageId) {
  const std::string project = NewProject();
  const std::string order = utils::ObjectId::New().Hex();
  const std::string id = Create(kRoutes[0], project, order);
  // What an instance that recorded the move and died before publishing
  // left behind: the record paid, its event only in the outbox.
  auto coll = shared_->Mongo->GetCollection(ledger::kPaymentsCollection);
  const std::string body = R"({"_id":")" + order + R"(","payMode":0,"expireTime":"0001-01-01T00:00:00Z","modName":")" +
                           project + R"(","SellerKey":""})";
  const std::string subject = comm::pay::NewAppPaySuccSubject(project);
  const std::string msg_id = id + ":paid";
  codec::BsonPtr filter(BCON_NEW("_id", BCON_UTF8(id.c_str())));
  codec::BsonPtr update(BCON_NEW("$set", "{", "state", BCON_UTF8("paid"), "outboxMsgId", BCON_UTF8(msg_id.c_str()),
                                 "outboxSubject", BCON_UTF8(subject.c_str()), "outboxBody", BCON_UTF8(body.c_str()),
                                 "outboxTime", BCON_DATE_TIME(0), "}"));
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_update_one(coll.get(), filter.get(), update.get(), nullptr, nullptr, &error))
      << error.message;
  ASSERT_EQ(Succ(project), 0u);

  EXPECT_TRUE(Notify(*primary_, kRoutes[0], id, "TRADE_SUCCESS"));  // the provider's retry
  EXPECT_EQ(Succ(project), 1u);
  EXPECT_TRUE(Notify(*primary_, kRoutes[0], id, "TRADE_SUCCESS"));
  EXPECT_EQ(Succ(project), 1u);
  auto left = Ledger().Find(id).value();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->State, "paid");

  // The same left by a crash, found by the sync instead.
  const std::string project2 = NewProject();
  const std::string order2 = utils::ObjectId::New().Hex();
  const std::string id2 = Create(kRoutes[0], project2, order2);
  const std::string body2 = R"({"_id":")" + order2 + R"(","payMode":0,"expireTime":"0001-01-01T00:00:00Z","modName":")" +
                            project2 + R"(","SellerKey":""})";
  const std::string subject2 = comm::pay::NewAppPaySuccSubject(project2);
  const std::string msg_id2 = id2 + ":paid";
  codec::BsonPtr filter2(BCON_NEW("_id", BCON_UTF8(id2.c_str())));
  codec::BsonPtr update2(BCON_NEW("$set", "{", "state", BCON_UTF8("paid"), "outboxMsgId", BCON_UTF8(msg_id2.c_str()),
                                  "outboxSubject", BCON_UTF8(subject2.c_str()), "outboxBody", BCON_UTF8(body2.c_str()),
                                  "outboxTime", BCON_DATE_TIME(0), "}"));
  ASSERT_TRUE(mongoc_collection_update_one(coll.get(), filter2.get(), update2.get(), nullptr, nullptr, &error))
      << error.message;
  auto sync = std::make_unique<PaymentSync>(primary_->deps);
  EXPECT_TRUE(test::WaitFor([&] { return Succ(project2) == 1; }, std::chrono::seconds(8)));
}

TEST_F(LedgerTest, ATradeNumberIsPlacedByItsRecordNotByACutAtUnderscores) {
  // A record whose project holds an underscore (made before projects were
  // checked): "<a>_<b>_<order>" belongs to project "<a>_<b>", never to "<a>".
  const std::string a = NewProject(), b = NewProject();
  const std::string project = a + "_" + b;
  const std::string order = utils::ObjectId::New().Hex();
  const std::string id = project + "_" + order;
  ASSERT_TRUE(Ledger().Created({project, order, ALIPAY, SINGLE, "", 1250, "", "", ""}));
  EXPECT_TRUE(Notify(*primary_, kRoutes[0], id, "TRADE_SUCCESS"));
  EXPECT_EQ(State(id), "paid");
  EXPECT_EQ(Succ(project), 1u);
  EXPECT_EQ(Succ(a), 0u);

  // Without a record such a number names nothing the service can trust.
  const std::string c = NewProject(), d = NewProject();
  const std::string unknown = c + "_" + d + "_" + utils::ObjectId::New().Hex();
  EXPECT_FALSE(Notify(*primary_, kRoutes[1], unknown, "SUCCESS"));
  EXPECT_EQ(State(unknown), "<none>");
  EXPECT_EQ(Succ(c), 0u);
  EXPECT_EQ(Succ(c + "_" + d), 0u);
}

// The Alipay calls the gateway received for each trade, by method.
std::map<std::string, std::map<std::string, int>> AlipayCalls(const testing::AlipayGateway& gw) {
  std::map<std::string, std::map<std::string, int>> out;
  for (const auto& r : gw.Requests()) {
    const auto* no = r.biz.if_contains("out_trade_no");
    const auto method = r.params.find("method");
    if (no != nullptr && no->is_string() && method != r.params.end()) ++out[std::string(no->as_string())][method->second];
  }
  return out;
}

TEST_F(LedgerTest, ALeaseRenewedBetweenTheCallsOfASlowCheckKeepsTheOtherInstanceOut) {
  // Each call takes 1.5 s: query, close and query again outlast the 3 s
  // lease, which only its renewals keep; the other instance, idle, scans
  // every second.
  const LeaseTiming short_lease{std::chrono::milliseconds(3000), std::chrono::milliseconds(500)};
  const ExpiredCase cases[] = {{kRoutes[0], GatewayTrade::kUnpaid}};
  const auto made = CreateExpired(cases);
  alipay_->SetDelay(std::chrono::milliseconds(1500));
  auto second = NewInstance(false);
  testing::LogCapture logs;
  {
    PaymentSync one(primary_->deps, nullptr, short_lease);
    // Started a little later, so that the two do not race for the first
    // lease: what this shows is the renewal.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    PaymentSync two(second->deps, nullptr, short_lease);
    for (const auto& [project, id] : made) {
      EXPECT_TRUE(test::WaitFor([&] { return State(id) == "failed"; }, std::chrono::seconds(40))) << id;
    }
  }
  alipay_->SetDelay(std::chrono::milliseconds(0));
  const auto calls = AlipayCalls(*alipay_);
  for (const auto& [project, id] : made) {
    SCOPED_TRACE(id);
    // One check by one instance: never a second close or query by the other.
    const auto& of = calls.at(id);
    EXPECT_EQ(of.count("alipay.trade.close") ? of.at("alipay.trade.close") : 0, 1);
    EXPECT_EQ(of.count("alipay.trade.query") ? of.at("alipay.trade.query") : 0, 2);
    EXPECT_EQ(Fail(project), 1u);
    EXPECT_EQ(alipay_->Trade(id), GatewayTrade::kClosed);
  }
  // Each call had its time under a lease still held: none was cut short,
  // no check stopped half way.
  for (const auto& l : logs.Lines()) {
    if (l.level == "error") ADD_FAILURE() << l.message;
  }
}

TEST_F(LedgerTest, AProviderCallEndsWithTheLease) {
  const LeaseTiming short_lease{std::chrono::milliseconds(2000), std::chrono::milliseconds(500)};
  const std::string project = NewProject();
  const std::string id = Create(kRoutes[0], project, utils::ObjectId::New().Hex());
  SetTrade(kRoutes[0], id, GatewayTrade::kUnpaid);
  // The gateway answers after 6 s; the call may wait 1.5 s of the lease.
  alipay_->SetDelay(std::chrono::milliseconds(6000));
  const auto asked = [&] { return AlipayCalls(*alipay_)[id]["alipay.trade.query"]; };
  const int before = asked();
  Due(id, false);
  std::chrono::steady_clock::duration took{};
  {
    PaymentSync sync(primary_->deps, nullptr, short_lease);
    ASSERT_TRUE(test::WaitFor([&] { return asked() > before; }, std::chrono::seconds(10)));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::WaitFor([&] { return Ledger().Find(id).value().value().Checks.value_or(0) >= 1; },
                              std::chrono::seconds(10)));
    took = std::chrono::steady_clock::now() - sent;
  }
  alipay_->SetDelay(std::chrono::milliseconds(0));
  // Given up at the lease's end, recorded as a check under the lease.
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  EXPECT_EQ(State(id), "pending");
}

TEST_F(LedgerTest, TheSyncMakesItsIndexesAndRemovesRecordsLongFinal) {
  const auto now = std::chrono::system_clock::now();
  const auto day = std::chrono::hours(24);
  struct Case {
    const char* state;
    std::chrono::system_clock::time_point updated;
    bool kept;
  };
  // The default retention: 400 days after the last move.
  const Case cases[] = {{"paid", now - 500 * day, false},   {"failed", now - 401 * day, false},
                        {"refunded", now - 450 * day, false}, {"paid", now - 399 * day, true},
                        {"pending", now - 500 * day, true}};
  std::vector<std::string> ids;
  auto coll = shared_->Mongo->GetCollection(ledger::kPaymentsCollection);
  for (const Case& c : cases) {
    ids.push_back("old_" + utils::ObjectId::New().Hex());
    const int64_t at = utils::Time::FromTimePoint(c.updated).UnixMilli();
    // Far in the future: the sync leaves the pending one alone.
    const int64_t later = utils::Time::FromTimePoint(now + day).UnixMilli();
    codec::BsonPtr doc(BCON_NEW("_id", BCON_UTF8(ids.back().c_str()), "project", BCON_UTF8("old"), "payMode",
                                BCON_INT32(ALIPAY), "mode", BCON_INT32(SINGLE), "state", BCON_UTF8(c.state),
                                "updateTime", BCON_DATE_TIME(at), "createTime", BCON_DATE_TIME(at), "nextCheckTime",
                                BCON_DATE_TIME(later), "leaseTime", BCON_DATE_TIME(at)));
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
  }
  testing::LogCapture logs;
  {
    PaymentSync sync(primary_->deps);
    EXPECT_TRUE(test::WaitFor([&] {
      auto names = db::IndexNames(*shared_->Mongo, ledger::kPaymentsCollection).value();
      return std::count(names.begin(), names.end(), std::string(ledger::kDueIndex)) == 1 &&
             std::count(names.begin(), names.end(), std::string(ledger::kRetentionIndex)) == 1;
    }));
    EXPECT_TRUE(test::WaitFor([&] { return !Ledger().Find(ids[0]).value(); }));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].state);
    EXPECT_EQ(Ledger().Find(ids[i]).value().has_value(), cases[i].kept);
  }
  // Made again by a later start: nothing changes, nothing fails.
  EXPECT_TRUE(Ledger().EnsureIndexes());
  // A store without partial indexes says so once per start.
  size_t notes = 0, errors = 0;
  for (const auto& l : logs.Lines()) {
    notes += l.message.find("takes no partial index") != std::string::npos;
    errors += l.message.find("indexes") != std::string::npos && l.level == "error";
  }
  EXPECT_LE(notes, 1u);
  EXPECT_EQ(errors, 0u);
}

TEST_F(LedgerTest, ANewPaymentsTimesAreReadOnTheStoresClock) {
  // This instance's clock as the store sees it: agreeing (read by the
  // creation itself), an hour behind and an hour ahead (as the sync noted).
  const std::chrono::hours kOff{1};
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> noted;  // the store's time less ours
  };
  const Case cases[] = {{"agreeing", std::nullopt}, {"behind", kOff}, {"ahead", -std::chrono::milliseconds(kOff)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = shared_->Mongo->Client;
    auto store = std::make_shared<db::MongoDB>(client, db::MongoDatabase(client, testing::UniqueName("ledger")));
    if (c.noted) store->Clock.Note(*c.noted);
    ledger::Ledger l(shared_->Conf->Sync, store, nullptr);
    const std::string order = utils::ObjectId::New().Hex();
    const auto before = std::chrono::system_clock::now() + c.noted.value_or(std::chrono::milliseconds(0));
    ASSERT_TRUE(l.Created({"mall", order, ALIPAY, SINGLE, "", 1250, "", "", ""}));
    const auto after = std::chrono::system_clock::now() + c.noted.value_or(std::chrono::milliseconds(0));
    auto p = l.Find(ledger::OutTradeNo("mall", order)).value().value();
    const auto slack = std::chrono::seconds(1);
    EXPECT_GE(p.ExpireTime.TimePoint(), before + ledger::kPaymentExpiry - slack);
    EXPECT_LE(p.ExpireTime.TimePoint(), after + ledger::kPaymentExpiry + slack);
    EXPECT_EQ(p.NextCheckTime.TimePoint() - p.CreateTime.TimePoint(),
              std::chrono::seconds(shared_->Conf->Sync.FirstCheckSecond));
    EXPECT_EQ(p.ExpireTime.TimePoint() - p.CreateTime.TimePoint(), ledger::kPaymentExpiry);
  }
}

TEST_F(LedgerTest, TheDuePaymentsAreCountedWithTheLongestDue) {
  // Of an account no other test's payments use, so that the count is theirs alone.
  const std::vector<ledger::Route> routes = {{WECHATPAY, 7}};
  const auto now = std::chrono::system_clock::now();
  auto none = Ledger().Due(routes, now).value();
  EXPECT_EQ(none.Count, 0);
  EXPECT_FALSE(none.Oldest);
  const std::string project = NewProject();
  for (int waited : {30, 90, -60}) {  // seconds since the check was due; the last is not due yet
    const std::string order = utils::ObjectId::New().Hex();
    ASSERT_TRUE(Ledger().Created({project, order, WECHATPAY, 7, "", 1250, "", "", ""}, now - std::chrono::seconds(waited) -
                                                                             std::chrono::seconds(shared_->Conf->Sync.FirstCheckSecond)));
  }
  auto due = Ledger().Due(routes, now).value();
  EXPECT_EQ(due.Count, 2);
  ASSERT_TRUE(due.Oldest);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(now - *due.Oldest).count(), 90);
}

}  // namespace
}  // namespace paysvc::bus
