// Reconciliation end to end: statements downloaded from the loopback
// gateways (signed requests and answers, the bills in the providers' formats),
// held against ledger records in the MongoDB-compatible server, repairs
// pushed to a real JetStream, the outcome kept in "statements".
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/deps.hpp"
#include "bus/reconcile.hpp"
#include "codec/bson_handles.hpp"
#include "comm/nats_bus.hpp"
#include "comm/nats_handles.hpp"
#include "comm/nats_stream.hpp"
#include "comm/pay/records.hpp"
#include "db/mongo_db.hpp"
#include "ledger/ledger.hpp"
#include "ledger/refunds.hpp"
#include "metrics/metrics.hpp"
#include "pay/alipay/build.hpp"
#include "pay/wechatpay/client.hpp"
#include "reconcile/alipay_bill.hpp"
#include "reconcile/raw_files.hpp"
#include "reconcile/reconcile.hpp"
#include "reconcile/run.hpp"
#include "reconcile/scheduler.hpp"
#include "reconcile/statements.hpp"
#include "reconcile/wechat_bill.hpp"
#include "tests/integration/bus/bus_handlers_fixture.hpp"
#include "tests/integration/ledger/ledger_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tools/gateways/command.hpp"
#include "tools/gateways/test_pki.hpp"
#include "tools/gateways/wechat_gateway.hpp"
#include "utils/object_id.hpp"

namespace paysvc::reconcile {
namespace {

using testing::StatementBook;
using testing::StatementLine;

// This id and the token below appear in kAccounts, in the stored seller and as the account of
// statement lines. The three places have to agree, or the sub-merchant's rows are not found.
constexpr const char* kSubMchId = "1900000519";
constexpr const char* kAppAuthToken = "202312reconcile-token";

// The accounts: both providers, the single-merchant account and a sub-merchant.
struct Case {
  const char* name;
  Account account;
};
// The order matters. OtherRefusalsAreErrors takes entry 0 as Alipay and entry 1 as WeChat Pay, and
// the busy-provider test compares RunDate's reports with this list by index. The first number is
// the provider (0 Alipay, 1 WeChat Pay), the second is 0 for the single merchant and 1 for a
// sub-merchant.
const Case kAccounts[] = {
    {"alipay single", {0, 0, "", "", ""}},
    {"wechat pay single", {1, 0, "", "", ""}},
    {"alipay sub-merchant", {0, 1, "shop-a", "", kAppAuthToken}},
    {"wechat pay sub-merchant", {1, 1, "shop-a", kSubMchId, ""}},
};

// Payment events are counted by project subject, so a new project lets a case expect exact counts
// such as 0 or 1 whatever ran before it.
std::string NewProject() { return bus::test::NewProject("rec"); }

// A date of its own for each case, so that no case sees another's payments.
std::string NextDate() {
  // The first call gives 2026-01-01 and the 32nd 2026-02-01: the counter is added as days and the
  // calendar conversion takes care of the months. It is not guarded against concurrent calls.
  static int day = 0;  // the tests of this binary run on one thread
  const std::chrono::sys_days d = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1) + std::chrono::days(day++);
  const std::chrono::year_month_day ymd(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// The store, NATS server, gateways and clients are made once for the suite, and ledger records and
// events pile up in them, which is why cases take a fresh date and project. A case seeds the
// ledger with Payment and the provider with Book and Line, then calls Run or RunDate. It checks
// the report, the stored Record and the events counted by Succ, Fail and RefundEvents.
class ReconcileTest : public ::testing::Test {
 protected:
  // The gateways have to exist before the clients, which take their URLs, and the certificate
  // files before the Alipay client, which is given paths to them. What is created here is held by
  // static pointers until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    auto client = db::MongoClient::Connect(testing::Stack::Shared().MongoUri()).value();
    store_ = new std::shared_ptr<db::MongoDB>(
        std::make_shared<db::MongoDB>(client, db::MongoDatabase(client, testing::UniqueName("reconcile"))));
    // A nats-server of its own: other binaries of the suite serve the same
    // reconciliation subjects in the same queue groups on the shared one, and
    // publish to the same "paysvc-reconcile" stream.
    nats_ = testing::Stack::Start({"nats"}).release();
    bus_ = comm::NewNatsBus2(nats_->NatsUrl(), 0, 1, {}, {}).value().release();
    // JetStream drops a message whose id repeats within the stream's duplicate window; this makes
    // the window 48 hours.
    bus_->SetStreamDuplicates(std::chrono::hours(48));
    wechat_ = new testing::WechatGateway();
    alipay_ = new testing::AlipayGateway();
    // A directory with a unique name, so that suites running side by side do not overwrite each
    // other's certificates. TearDownTestSuite removes it.
    pki_dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() / testing::UniqueName("reconcile-pki"));
    auto files = testing::TestPki::Shared().WriteFiles(pki_dir_->string());

    pay::wechatpay::ClientConfig c;
    c.MchId = wechat_->Config().mch_id;
    c.SerialNo = testing::TestPki::Shared().merchant_serial;
    c.ApiV3Key = wechat_->Config().api_v3_key;
    c.PrivateKey = testing::TestPki::Shared().merchant_key.private_pem;
    c.BaseUrl = wechat_->BaseUrl();
    wechat_client_ = new std::shared_ptr<pay::wechatpay::Client>(pay::wechatpay::Client::New(std::move(c)).value());
    (*wechat_client_)->AutoVerifySign().value();

    pay::alipay::Settings s;
    s.AppId = "2021000000000001";
    // Alipay's settings get the key through PemBody, whereas the WeChat Pay client above is handed
    // the PEM text as it is.
    s.PrivateKey = testing::PemBody(testing::TestPki::Shared().app_key.private_pem);
    s.AppCertPath = files.at("app_cert");
    s.AliPayRootCertPath = files.at("alipay_root_bundle");
    s.AliPayPublicCertPath = files.at("alipay_cert");
    s.GatewayUrl = alipay_->Url();
    alipay_client_ = new std::shared_ptr<const pay::alipay::Client>(pay::alipay::NewClient(s));
    // NewClient returns a pointer, so a client that could not be built stops the suite here and
    // not at the first dereference in a test.
    ASSERT_TRUE(*alipay_client_);

    // One sub-merchant known to both providers, as the multi-merchant accounts see it.
    auto sellers = (*store_)->GetCollection("multi-sellers");
    // The key and both provider ids repeat those of the sub-merchant entries in kAccounts. RunDate
    // is given no list of accounts, yet the tests expect reports for these two besides the
    // single-merchant ones.
    codec::BsonPtr seller(BCON_NEW("_id", BCON_UTF8("6587a1f0c2b3d4e5f6a7b8c0"), "key", BCON_UTF8("shop-a"),
                                   "wechatSellerId", BCON_UTF8(kSubMchId), "alipayAuthToken", BCON_UTF8(kAppAuthToken)));
    ASSERT_TRUE(mongoc_collection_insert_one(sellers.get(), seller.get(), nullptr, nullptr, nullptr));
  }

  // An instance's dependencies: both providers' clients for both modes.
  static pay::Deps Deps() {
    pay::Deps d;
    d.Conf = std::make_shared<const conf::AppConf>();
    // A plain pointer: the fixture keeps ownership of the bus, so whatever uses these dependencies
    // has to stop before TearDownTestSuite. The store is shared instead.
    d.Bus = bus_;
    d.Mongo = *store_;
    // One client per provider can serve both modes, because the sub-merchant is named with the
    // request, as Fetch does with SubMchId and AppAuthToken.
    d.Clients.SingleAlipayClient = *alipay_client_;
    d.Clients.MultiAlipayClient = *alipay_client_;
    d.Clients.SingleWechatpayClient = *wechat_client_;
    d.Clients.MultiWechatpayClient = *wechat_client_;
    return d;
  }

  // Counts the stored reconciliation events of the whole suite, not of one project. Tests
  // therefore take the number beforehand and compare the growth.
  static uint64_t Events() { return bus::test::StoredEvents(*bus_, std::string(kReconcileEvents)); }

  // Also has to cope with a set-up that stopped at an ASSERT. Deleting a null pointer does
  // nothing, but the store and the directory are dereferenced and need the checks.
  static void TearDownTestSuite() {
    if (store_ != nullptr) (void)(*store_)->Database.Drop();
    delete alipay_client_;
    delete wechat_client_;
    delete alipay_;
    delete wechat_;
    // The connection goes before the server it is connected to.
    delete bus_;
    delete nats_;
    delete store_;
    if (pki_dir_ != nullptr) std::filesystem::remove_all(*pki_dir_);
    delete pki_dir_;
    // With the pointers back at null, nothing dangles should the suite be set up again in the same
    // process, as with --gtest_repeat.
    alipay_client_ = nullptr;
    wechat_client_ = nullptr;
    alipay_ = nullptr;
    wechat_ = nullptr;
    bus_ = nullptr;
    nats_ = nullptr;
    store_ = nullptr;
    pki_dir_ = nullptr;
  }

  // Runs after a test that stopped at an ASSERT too, so its rows do not turn up in the next test's
  // statements.
  void TearDown() override {
    wechat_->Statements().Clear();
    alipay_->Statements().Clear();
  }

  // Made afresh for each use. What was recorded lives in the store, so a new object sees the work
  // of earlier ones, much as another instance would.
  static ledger::Ledger Ledger() { return ledger::Ledger(conf::SyncConf{}, *store_, bus_); }
  static ledger::RefundLedger Refunds() { return ledger::RefundLedger(conf::SyncConf{}, *store_, bus_, Ledger()); }
  // One book serves both accounts of a provider, so a fault or busy count set through one account
  // touches the other as well. The rows are told apart by their account field.
  static StatementBook& Book(const Account& a) {
    return a.PayMode == 1 ? wechat_->Statements() : alipay_->Statements();
  }
  // The account a statement line is filed under: for WeChat Pay the sub-merchant's id or else the
  // merchant's own, for Alipay the token, which is empty for the single merchant.
  static std::string BookAccount(const Account& a) {
    if (a.PayMode == 1) return a.Mode == 1 ? std::string(kSubMchId) : wechat_->Config().mch_id;
    return a.AppAuthToken;
  }

  // A payment recorded as created; with paid_at, as paid then (Unix seconds).
  static std::string Payment(const Account& a, const std::string& project, const std::string& order_id, int64_t fen,
                             std::optional<int64_t> paid_at) {
    // Created leaves the payment pending. The paid state is then written straight into the
    // document and not through Apply, so that seeding publishes no success event and Succ counts
    // repairs alone.
    auto l = Ledger();
    l.Created({project, order_id, a.PayMode, a.Mode, a.SellerKey, fen, "", "", ""}).value();
    const std::string id = ledger::OutTradeNo(project, order_id);
    if (paid_at) {
      const std::string state = "paid";
      auto coll = (*store_)->GetCollection(ledger::kPaymentsCollection);
      codec::BsonPtr filter(BCON_NEW("_id", BCON_UTF8(id.c_str())));
      // paid_at is in seconds and a BSON date in milliseconds.
      codec::BsonPtr update(BCON_NEW("$set", "{", "state", BCON_UTF8(state.c_str()), "paidTime",
                                     BCON_DATE_TIME(*paid_at * 1000), "}"));
      EXPECT_TRUE(mongoc_collection_update_one(coll.get(), filter.get(), update.get(), nullptr, nullptr, nullptr));
    }
    return id;
  }

  static StatementLine Line(const Account& a, const std::string& date, const std::string& out_trade_no, int64_t fen) {
    StatementLine l;
    l.account = BookAccount(a);
    l.date = date;
    l.out_trade_no = out_trade_no;
    // Derived from the payment's number, so payment and refund rows of one trade carry the same
    // trade number within a run of the binary. The remainder keeps the hash part to at most eight
    // digits.
    l.trade_no = (a.PayMode == 1 ? "42000000" : "20260101220014") + std::to_string(std::hash<std::string>{}(out_trade_no) % 100000000);
    l.amount_fen = fen;
    // A fee of 0.6 %, cut to whole fen: 1250 * 6 / 1000 gives 7, and an amount of 1 gives 0.
    l.fee_fen = fen * 6 / 1000;
    // Text outside ASCII, so the row also depends on the bill's character encoding being read
    // correctly.
    l.subject = "测试商品·会员";
    return l;
  }

  // For a single-merchant account the last argument is empty. The bill comes over HTTP from the
  // loopback gateway, so faults set on the book show up here.
  static utils::Result<Fetched> Fetch(const Account& a, const std::string& date) {
    if (a.PayMode == 1) return FetchWechatBill(**wechat_client_, date, a.SubMchId);
    return FetchAlipayBill(**alipay_client_, date, a.AppAuthToken);
  }

  // One account's day without RunDate, and so without its owner, lease and retry options.
  // Discrepancies go to RepairThroughLedger, which works on the same store and bus that the tests
  // inspect afterwards.
  static StatementReport Run(const Account& a, const std::string& date) {
    auto l = Ledger();
    auto refunds = Refunds();
    // The fetch result is handed over unopened. A refused or unready bill thus becomes a report in
    // state kFailed or kNotReady and does not end the test.
    auto report = Reconcile(a, date, Fetch(a, date), **store_, [&l, &refunds](const Account& acc, const Discrepancy& d) {
      return RepairThroughLedger(l, refunds, acc, d);
    });
    // Saved whatever the outcome, since tests read back "failed" and "not_ready" records too.
    EXPECT_TRUE(SaveStatement(**store_, report));
    return report;
  }

  static uint64_t Succ(const std::string& project) { return Msgs(comm::pay::NewAppPaySuccSubject(project)); }
  static uint64_t Fail(const std::string& project) { return Msgs(comm::pay::NewAppPayFailSubject(project)); }
  static uint64_t RefundEvents(const std::string& project) { return Msgs(comm::pay::NewAppRefundSubject(project)); }
  static uint64_t Msgs(const std::string& subject) { return bus::test::StoredEvents(*bus_, subject); }

  static std::string State(const std::string& id) {
    auto p = Ledger().Find(id).value();
    return p ? p->State : "<none>";
  }

  // The stored record of an account's day.
  static codec::BsonPtr Record(const Account& a, const std::string& date) {
    auto coll = (*store_)->GetCollection(kStatementsCollection);
    const std::string id = StatementId(a, date);
    codec::BsonPtr filter(BCON_NEW("_id", BCON_UTF8(id.c_str())));
    db::CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), nullptr, nullptr));
    const bson_t* doc = nullptr;
    if (!mongoc_cursor_next(cursor.get(), &doc)) return codec::BsonPtr();
    // The document belongs to the cursor and is valid until the next call to mongoc_cursor_next.
    // It has to be copied before the line below moves on.
    codec::BsonPtr out = codec::CopyBson(doc);
    // Moving the cursor once more checks that a repeated run replaced the record and did not add a
    // second one.
    EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &doc)) << "two records of " << id;
    return out;
  }
  static std::string RecordText(const codec::BsonPtr& doc, const char* dotted) {
    bson_iter_t it, found;
    if (!doc || !bson_iter_init(&it, doc.get()) || !bson_iter_find_descendant(&it, dotted, &found)) return "<none>";
    if (BSON_ITER_HOLDS_UTF8(&found)) return bson_iter_utf8(&found, nullptr);
    if (BSON_ITER_HOLDS_NUMBER(&found)) return std::to_string(bson_iter_as_int64(&found));
    return "<other>";
  }

  static std::string OrderId() { return utils::ObjectId::New().Hex(); }

  static inline std::shared_ptr<db::MongoDB>* store_ = nullptr;
  static inline testing::Stack* nats_ = nullptr;
  static inline comm::NatsBus* bus_ = nullptr;
  static inline testing::WechatGateway* wechat_ = nullptr;
  static inline testing::AlipayGateway* alipay_ = nullptr;
  static inline std::shared_ptr<pay::wechatpay::Client>* wechat_client_ = nullptr;
  static inline std::shared_ptr<const pay::alipay::Client>* alipay_client_ = nullptr;
  static inline std::filesystem::path* pki_dir_ = nullptr;
};

// The two payments add up to 1250 + 1 = 1251, and their fees to 7 + 0 = 7. Had the foreign row of
// 99 been counted, the payments would be 3 and the amount 1350.
TEST_F(ReconcileTest, AMatchingDayOfEachAccount) {
  for (const auto& c : kAccounts) {
    const std::string date = NextDate(), project = NewProject();
    const int64_t noon = ShanghaiMidnight(date).value() + 12 * 3600;
    const std::string a = Payment(c.account, project, OrderId(), 1250, noon);
    const std::string b = Payment(c.account, project, OrderId(), 1, noon + 60);
    Book(c.account).Add(Line(c.account, date, a, 1250));
    Book(c.account).Add(Line(c.account, date, b, 1));
    // Another account's trade on the same day is not this account's.
    Book(c.account).Add([&] {
      auto l = Line(c.account, date, "other_6587a1f0c2b3d4e5f6a7b8c9", 99);
      l.account = "someone-else";
      return l;
    }());

    const auto report = Run(c.account, date);
    EXPECT_EQ(StatementStateName(report.State), "matched") << c.name << ": " << report.Error;
    EXPECT_EQ(report.Result.Matched, 2) << c.name;
    EXPECT_EQ(report.Result.Statement.Payments, 2) << c.name;
    EXPECT_EQ(report.Result.Statement.AmountFen, 1251) << c.name;
    EXPECT_EQ(report.Result.Statement.FeeFen, 7) << c.name;
    EXPECT_EQ(report.Result.LedgerPayments, 2) << c.name;
    EXPECT_EQ(report.Result.LedgerAmountFen, 1251) << c.name;
    EXPECT_TRUE(report.Repairs.empty()) << c.name;
    // Matching payments are left alone. Payment published nothing while seeding, so a single event
    // here would come from an unwanted repair.
    EXPECT_EQ(Succ(project), 0u) << c.name;

    // The report above is what Reconcile returned; this reads what SaveStatement stored, to check
    // that the same figures got there.
    auto record = Record(c.account, date);
    EXPECT_EQ(RecordText(record, "state"), "matched") << c.name;
    EXPECT_EQ(RecordText(record, "account"), c.account.Name()) << c.name;
    EXPECT_EQ(RecordText(record, "statement.amount"), "1251") << c.name;
    EXPECT_EQ(RecordText(record, "statement.fee"), "7") << c.name;
    EXPECT_EQ(RecordText(record, "ledger.payments"), "2") << c.name;
  }
}

// Covers three rules of the kept files: the bytes can be parsed again, a repeated run leaves one
// file per account and day, and storing a file clears out those past kRawRetention.
TEST_F(ReconcileTest, TheStatementFileIsKeptForTheRetentionPeriodAtMost) {
  for (const auto& c : kAccounts) {
    const std::string date = NextDate(), project = NewProject();
    const int64_t noon = ShanghaiMidnight(date).value() + 12 * 3600;
    Book(c.account).Add(Line(c.account, date, Payment(c.account, project, OrderId(), 1250, noon), 1250));
    auto report = Run(c.account, date);
    ASSERT_EQ(report.State, StatementState::kMatched) << c.name << ": " << report.Error;
    EXPECT_TRUE(report.Error.empty()) << c.name << ": " << report.Error;
    // The bytes kept are the provider's file: it reads back to the same row.
    auto kept = RawFile(**store_, StatementId(c.account, date));
    ASSERT_TRUE(kept) << kept.error().text;
    size_t rows = 0;
    // The readers hand over rows one at a time and take a result back; Ok lets them go on to the
    // next row.
    auto count = [&rows](const StatementRow&) -> utils::Result<void> {
      ++rows;
      return utils::Ok();
    };
    // The providers' files differ in format, so the reader has to be chosen by the account.
    const bool read = c.account.PayMode == 1 ? ReadWechatBill(*kept, true, count).has_value()
                                             : ReadAlipayBill(*kept, count).has_value();
    EXPECT_TRUE(read) << c.name;
    EXPECT_EQ(rows, 1u) << c.name;
    // The same date again keeps one file of it.
    ASSERT_EQ(Run(c.account, date).State, StatementState::kMatched);
    auto files = (*store_)->GetCollection("statement_files.files");
    const std::string id = StatementId(c.account, date);
    codec::BsonPtr named(BCON_NEW("filename", BCON_UTF8(id.c_str())));
    // GridFS itself allows several files of one name, so a count of 1 after two runs shows that
    // the older copy was replaced.
    EXPECT_EQ(mongoc_collection_count_documents(files.get(), named.get(), nullptr, nullptr, nullptr, nullptr), 1)
        << c.name;
  }
  // A file older than the providers keep theirs goes when the next is kept.
  ASSERT_TRUE(KeepRawFile(**store_, "old/2025-01-01", "old bytes"));
  auto files = (*store_)->GetCollection("statement_files.files");
  // One hour beyond the retention period, in milliseconds as BSON dates need. The test cannot wait
  // that long, so it moves uploadDate back.
  const int64_t long_ago = std::chrono::duration_cast<std::chrono::milliseconds>(
                               (std::chrono::system_clock::now() - kRawRetention - std::chrono::hours(1)).time_since_epoch())
                               .count();
  codec::BsonPtr named(BCON_NEW("filename", BCON_UTF8("old/2025-01-01")));
  codec::BsonPtr backdate(BCON_NEW("$set", "{", "uploadDate", BCON_DATE_TIME(long_ago), "}"));
  ASSERT_TRUE(mongoc_collection_update_one(files.get(), named.get(), backdate.get(), nullptr, nullptr, nullptr));
  // Keeping this unrelated file is what sets off the removal of the expired one.
  ASSERT_TRUE(KeepRawFile(**store_, "new/2027-01-01", "new bytes"));
  // An empty string means the read worked and found no file; "?" would mean that the read itself
  // failed. For the new file both cases have to fail, hence the empty fallback there.
  EXPECT_EQ(RawFile(**store_, "old/2025-01-01").value_or("?"), "");
  EXPECT_EQ(RawFile(**store_, "new/2027-01-01").value_or(""), "new bytes");
}

// Crosses the table below with the four accounts. A payment is repaired when the provider has it
// paid at the ledger's amount, or when the ledger lacks it. A differing amount is reported and
// left alone, even while the payment is pending.
TEST_F(ReconcileTest, EachKindOfDiscrepancyFromACraftedStatement) {
  // Each case: the ledger's side, the statement's side, what is found.
  struct Kind {
    const char* what;
    std::optional<int64_t> ledger_fen;  // none: the ledger never saw the trade
    bool ledger_paid;
    std::optional<int64_t> statement_fen;  // none: the row is missing
    // A refund row reuses the amount of the payment row, so a kind with refund_fen above 0 must
    // set statement_fen as well; it is dereferenced without a check.
    int64_t refund_fen;                    // a refund row as well
    const char* found;                     // empty: matched
    // Whether a repair is expected. It decides the state, the events and the number of repairs
    // checked below.
    bool repaired;
  } kinds[] = {
      {"matched", 1250, true, 1250, 0, "", false},
      {"a row added: paid at the provider, pending in the ledger", 1250, false, 1250, 0, "paid_not_in_ledger", true},
      {"a row added: paid at the provider, unknown to the ledger", {}, false, 800, 0, "paid_not_in_ledger", true},
      {"a row missing: paid in the ledger", 1250, true, {}, 0, "not_in_statement", false},
      {"a row changed: another amount", 1250, true, 1300, 0, "amount_differs", false},
      {"a row changed: another amount, pending in the ledger", 1250, false, 1300, 0, "amount_differs", false},
      {"a refund the ledger does not know: recorded from the row", 1250, true, 1250, 500, "refund_not_in_ledger", true},
      {"refunds above the payment", 1250, true, 1250, 1300, "refund_amount_differs", false},
  };
  for (const auto& c : kAccounts) {
    for (const auto& k : kinds) {
      const std::string date = NextDate(), project = NewProject();
      const int64_t noon = ShanghaiMidnight(date).value() + 12 * 3600;
      const std::string order = OrderId();
      // Worked out even when nothing is recorded, because the statement row needs the number of a
      // trade the ledger never saw.
      std::string id = ledger::OutTradeNo(project, order);
      if (k.ledger_fen) Payment(c.account, project, order, *k.ledger_fen, k.ledger_paid ? std::optional(noon) : std::nullopt);
      if (k.statement_fen) Book(c.account).Add(Line(c.account, date, id, *k.statement_fen));
      if (k.refund_fen > 0) {
        // The refund row repeats the payment's number and amount and carries the refunded sum
        // separately: with 500 of 1250 the ledger can take it over, with 1300 of 1250 it cannot.
        auto r = Line(c.account, date, id, *k.statement_fen);
        r.refund = true;
        r.refund_fen = k.refund_fen;
        r.out_refund_no = OrderId();
        r.refund_no = "503000000001";
        Book(c.account).Add(r);
      }
      const auto report = Run(c.account, date);
      const std::string where = std::string(c.name) + ", " + k.what;
      ASSERT_NE(report.State, StatementState::kFailed) << where << ": " << report.Error;
      if (*k.found == '\0') {
        EXPECT_EQ(report.State, StatementState::kMatched) << where;
        EXPECT_TRUE(report.Result.Discrepancies.empty()) << where;
        continue;
      }
      EXPECT_EQ(report.State, StatementState::kDifferences) << where;
      ASSERT_EQ(report.Result.Discrepancies.size(), 1u) << where;
      const auto& d = report.Result.Discrepancies[0];
      EXPECT_EQ(DiscrepancyKindName(d.Kind), k.found) << where;
      EXPECT_EQ(d.OutTradeNo, id) << where;
      // -1 stands for a trade unknown to the ledger. For refund discrepancies the expected figure
      // is the payment's amount, not the refund's.
      EXPECT_EQ(d.LedgerFen, k.ledger_fen.value_or(-1)) << where;
      EXPECT_EQ(report.Repairs.size(), k.repaired ? 1u : 0u) << where;
      // A repair ends in "paid", also for the 500 refund, which leaves 750 of the payment. Without
      // a repair the state is what was seeded: none, paid or pending.
      EXPECT_EQ(State(id), k.repaired ? "paid" : !k.ledger_fen ? "<none>" : k.ledger_paid ? "paid" : "pending") << where;
      // A repaired payment is announced on the success subject and a repaired refund on the refund
      // subject, not on both.
      EXPECT_EQ(Succ(project), k.repaired && k.refund_fen == 0 ? 1u : 0u) << where;
      EXPECT_EQ(RefundEvents(project), k.repaired && k.refund_fen > 0 ? 1u : 0u) << where;
      auto record = Record(c.account, date);
      EXPECT_EQ(RecordText(record, "state"), "differences") << where;
      EXPECT_EQ(RecordText(record, "discrepancies.0.kind"), k.found) << where;
      EXPECT_EQ(RecordText(record, "discrepancies.0.ledger"), k.ledger_fen ? std::to_string(*k.ledger_fen) : "<none>")
          << where;
    }
  }
}

// Follows one payment through the three ways it can be settled: by the first run, by a second run
// of the same date, and by a late notification. One success event may come of all three.
TEST_F(ReconcileTest, APaidButPendingPaymentIsRepairedOnce) {
  for (const auto& c : kAccounts) {
    const std::string date = NextDate(), project = NewProject(), order = OrderId();
    const std::string id = Payment(c.account, project, order, 1250, std::nullopt);
    Book(c.account).Add(Line(c.account, date, id, 1250));

    auto first = Run(c.account, date);
    ASSERT_EQ(first.Repairs.size(), 1u) << c.name << ": " << first.Error;
    // Pushed says that the repair published its event, which the count on the success subject
    // confirms.
    EXPECT_TRUE(first.Repairs[0].Pushed) << c.name;
    EXPECT_EQ(State(id), "paid") << c.name;
    EXPECT_EQ(Succ(project), 1u) << c.name;

    // The same date again: the record is replaced, nothing is repaired twice.
    auto again = Run(c.account, date);
    // The first run left the payment paid, so the same statement now agrees with the ledger.
    EXPECT_EQ(again.State, StatementState::kMatched) << c.name << ": " << again.Error;
    EXPECT_TRUE(again.Repairs.empty()) << c.name;
    EXPECT_EQ(RecordText(Record(c.account, date), "state"), "matched") << c.name;
    // The notification that was missed, arriving late, adds nothing either.
    auto late = Ledger().Apply({project, order, c.account.PayMode, c.account.Mode, "", {}, {}, {}, {}, {}}, ledger::Report::kPaid);
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, ledger::Applied::kUnchanged) << c.name;
    EXPECT_EQ(Succ(project), 1u) << c.name;
  }
}

// Two refunds of an earlier day's payment, both made at the provider: one the
// ledger holds as processing, one made outside the service. Each is moved to
// success once through the refund ledger; together they refund the payment.
TEST_F(ReconcileTest, RefundsTheLedgerMissedAreRepairedOnce) {
  for (const auto& c : kAccounts) {
    const std::string date = NextDate(), project = NewProject(), order = OrderId();
    const int64_t day = ShanghaiMidnight(date).value();
    // Paid at 23:00 the evening before, so this day's statement holds refunds and no payment, and
    // the ledger must not report the payment as missing from it.
    const std::string id = Payment(c.account, project, order, 1250, day - 3600);
    auto refunds = Refunds();
    const std::string held = OrderId(), outside = OrderId();
    // Begin sets 750 of the 1250 aside, and kAccepted below leaves the refund in processing. The
    // second refund is not entered, as if made outside the service.
    ASSERT_TRUE(refunds.Begin({held, id, c.account.PayMode, c.account.Mode, c.account.SellerKey, 750, 1250, "damaged"}));
    ASSERT_EQ(refunds.Apply({held, "", 750, id, 1250, c.account.PayMode, c.account.Mode}, ledger::RefundReport::kAccepted)
                  .value(),
              ledger::Applied::kUnchanged);
    // 750 + 500 = 1250, so the two rows together refund the payment in full.
    for (const auto& [no, fen] : {std::pair{held, 750}, std::pair{outside, 500}}) {
      auto r = Line(c.account, date, id, 1250);
      r.refund = true;
      r.refund_fen = fen;
      r.out_refund_no = no;
      // An order id has 24 hex digits; this takes the last four. substr would throw for a number
      // shorter than 20.
      r.refund_no = "5030000000" + no.substr(20);
      Book(c.account).Add(r);
    }

    auto first = Run(c.account, date);
    ASSERT_EQ(first.State, StatementState::kDifferences) << c.name << ": " << first.Error;
    ASSERT_EQ(first.Result.Discrepancies.size(), 2u) << c.name;
    EXPECT_EQ(first.Result.Discrepancies[0].LedgerState, "processing") << c.name;
    EXPECT_EQ(first.Result.Discrepancies[1].LedgerState, "paid") << c.name;  // no record: the payment's
    ASSERT_EQ(first.Repairs.size(), 2u) << c.name;
    for (const auto& r : first.Repairs) {
      EXPECT_TRUE(r.Pushed) << c.name << ": " << r.Error;
      EXPECT_EQ(r.OutTradeNo, id) << c.name;
    }
    // The repairs come in the order of the rows added above: the held refund first, the outside
    // one second, which is why index 1 is looked up in the record.
    EXPECT_EQ(first.Repairs[0].OutRefundNo, held) << c.name;
    EXPECT_EQ(RecordText(Record(c.account, date), "repairs.1.outRefundNo"), outside) << c.name;
    for (const auto& no : {held, outside}) {
      auto r = refunds.Find(no).value();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->State, "success") << c.name;
      EXPECT_EQ(r->OutTradeNo, id) << c.name;
    }
    // The ledger had no entry for this refund, so its amount can have come from the statement row
    // alone.
    EXPECT_EQ(refunds.Find(outside).value()->Amount, 500) << c.name;
    auto paid = Ledger().Find(id).value();
    ASSERT_TRUE(paid);
    // The 750 that were set aside have moved from Refunding to Refunded and 500 were added. The
    // total reaches the payment's amount, which turns its state to "refunded". An absent Refunding
    // counts as 0.
    EXPECT_EQ(paid->Refunded, 1250) << c.name;
    EXPECT_EQ(paid->Refunding.value_or(0), 0) << c.name;
    EXPECT_EQ(paid->State, "refunded") << c.name;
    EXPECT_EQ(RefundEvents(project), 2u) << c.name;
    // Two refund events but one on the fail subject: it belongs to the payment becoming refunded
    // in full, not to the individual refunds.
    EXPECT_EQ(Fail(project), 1u) << c.name;

    // Again: matched, nothing repaired; the late notification adds nothing either.
    auto again = Run(c.account, date);
    EXPECT_EQ(again.State, StatementState::kMatched) << c.name << ": " << again.Error;
    // Refund rows count as matched too; there is no payment row on this day.
    EXPECT_EQ(again.Result.Matched, 2) << c.name;
    EXPECT_TRUE(again.Repairs.empty()) << c.name;
    // The same refund that was accepted earlier, now reported as successful after the repair did
    // so. The totals and event counts below must stay as they were.
    auto late = refunds.Apply({held, "", 750, id, 1250, c.account.PayMode, c.account.Mode}, ledger::RefundReport::kSuccess);
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, ledger::Applied::kUnchanged) << c.name;
    EXPECT_EQ(RefundEvents(project), 2u) << c.name;
    EXPECT_EQ(Fail(project), 1u) << c.name;
    EXPECT_EQ(Ledger().Find(id).value()->Refunded, 1250) << c.name;
  }
}

TEST_F(ReconcileTest, ABillWhoseSha1IsNotTheHashValueIsRefused) {
  for (const auto& c : kAccounts) {
    // The hash_value check belongs to WeChat Pay's bill, so the Alipay accounts are passed over.
    if (c.account.PayMode != 1) continue;
    const std::string date = NextDate(), project = NewProject();
    // Left pending on purpose: if the bill were used despite the wrong hash, the payment would be
    // repaired, and the state and event checks would show it.
    const std::string id = Payment(c.account, project, OrderId(), 1250, std::nullopt);
    Book(c.account).Add(Line(c.account, date, id, 1250));
    Book(c.account).SetFault(StatementBook::Fault::kWrongHash);
    auto report = Run(c.account, date);
    EXPECT_EQ(report.State, StatementState::kFailed) << c.name;
    EXPECT_NE(report.Error.find("is not the hash_value"), std::string::npos) << report.Error;
    EXPECT_TRUE(report.Repairs.empty()) << c.name;
    EXPECT_EQ(State(id), "pending") << c.name;
    EXPECT_EQ(Succ(project), 0u) << c.name;
    EXPECT_EQ(RecordText(Record(c.account, date), "state"), "failed") << c.name;
    // Both WeChat Pay accounts and the tests that follow use this book, so the fault is taken back
    // here.
    Book(c.account).SetFault(StatementBook::Fault::kNone);
  }
}

TEST_F(ReconcileTest, ADayNotBilledYetIsNotReadyUntilItIs) {
  for (const auto& c : kAccounts) {
    const std::string date = NextDate(), project = NewProject();
    const std::string id = Payment(c.account, project, OrderId(), 1250, std::nullopt);
    Book(c.account).Add(Line(c.account, date, id, 1250));
    Book(c.account).SetFault(StatementBook::Fault::kNotReady);
    // The row is in the book already, but the gateway answers as if the bill were not made. That
    // must neither repair the payment nor count as a failure.
    auto early = Run(c.account, date);
    EXPECT_EQ(early.State, StatementState::kNotReady) << c.name << ": " << early.Error;
    EXPECT_EQ(RecordText(Record(c.account, date), "state"), "not_ready") << c.name;
    EXPECT_EQ(State(id), "pending") << c.name;
    // Asked again once the statement is made.
    Book(c.account).SetFault(StatementBook::Fault::kNone);
    // The "not_ready" record does not stand in the way of a later run, which finds the pending
    // payment and repairs it.
    auto later = Run(c.account, date);
    EXPECT_EQ(later.State, StatementState::kDifferences) << c.name << ": " << later.Error;
    EXPECT_EQ(later.Repairs.size(), 1u) << c.name;
    EXPECT_EQ(State(id), "paid") << c.name;
  }
  // Today's statement is made tomorrow.
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() + std::chrono::hours(8));
  // Eight hours were added before cutting to whole days, so this is the calendar day in Shanghai:
  // 20:00 UTC on 1 March already gives 2 March.
  const std::chrono::year_month_day ymd(today);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  for (const auto& c : kAccounts) {
    auto fetched = Fetch(c.account, buf);
    // Not ready is a successful result with a flag set, apart from the errors of
    // OtherRefusalsAreErrors.
    ASSERT_TRUE(fetched) << c.name << ": " << fetched.error().text;
    EXPECT_TRUE(fetched->NotReady) << c.name;
  }
}

TEST_F(ReconcileTest, OtherRefusalsAreErrors) {
  const Account& wechat = kAccounts[1].account;
  wechat_->SetBusinessError("GET", "/v3/bill/tradebill", 400, "PARAM_ERROR", "bill_date格式错误");
  auto w = Fetch(wechat, NextDate());
  // Taken back before the ASSERT below, which would otherwise leave the function with the refusal
  // still set for later tests. The Alipay half does the same with Reset.
  wechat_->ClearAnswers();
  ASSERT_FALSE(w);
  // The provider's own code has to survive into the error text, where whoever reads a failed
  // record looks for the cause.
  EXPECT_NE(w.error().text.find("PARAM_ERROR"), std::string::npos) << w.error().text;

  alipay_->SetBusinessError("40004", "Business Failed", "isp.unknow-error", "系统繁忙");
  auto a = Fetch(kAccounts[0].account, NextDate());
  alipay_->Reset();
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().text.find("isp.unknow-error"), std::string::npos) << a.error().text;
}

// A provider busy under load (Alipay 20000 isp.unknow-error, WeChat Pay 500
// SYSTEM_ERROR) is asked again a few times within the run's deadline before
// the statement is recorded failed.
TEST_F(ReconcileTest, ABusyProviderIsAskedAgainWithinTheDeadline) {
  // In the first row the provider's first account uses up both busy answers and is served at its
  // third try. In the second, two accounts with three tries each take 6 of 7 answers. In the
  // third, the 2 s wait would reach the end of the 2 s lease, so the first account fails at once;
  // its busy answer is spent, and the sub-merchant matches.
  struct Case {
    const char* name;
    // Shared by the two accounts of a provider, so what the first one uses up is gone for the
    // second.
    int busy;  // answers of each provider's book
    // SkipDone is off, so the accounts are run whatever is recorded. Retry holds the number of
    // tries and the wait; LeaseFor bounds the time for them.
    RunOptions options;
    // Per account, in the order of kAccounts.
    StatementState states[4];
    // Shows how often the provider was asked, which the state by itself cannot tell.
    int left;  // busy answers left in each book afterwards
  } cases[] = {
      {"busy twice, then served",
       2,
       {.Owner = "retry", .LeaseFor = std::chrono::seconds(600), .SkipDone = false, .Retry = {4, std::chrono::milliseconds(10)}},
       {StatementState::kMatched, StatementState::kMatched, StatementState::kMatched, StatementState::kMatched},
       0},
      {"busy beyond the attempts",
       7,
       {.Owner = "retry", .LeaseFor = std::chrono::seconds(600), .SkipDone = false, .Retry = {3, std::chrono::milliseconds(10)}},
       {StatementState::kFailed, StatementState::kFailed, StatementState::kFailed, StatementState::kFailed},
       1},
      {"no wait past the deadline",
       1,
       {.Owner = "retry", .LeaseFor = std::chrono::seconds(2), .SkipDone = false, .Retry = {4, std::chrono::seconds(2)}},
       {StatementState::kFailed, StatementState::kFailed, StatementState::kMatched, StatementState::kMatched},
       0},
  };
  for (const auto& c : cases) {
    const std::string date = NextDate(), project = NewProject();
    const int64_t noon = ShanghaiMidnight(date).value() + 12 * 3600;
    for (const auto& a : kAccounts) {
      Book(a.account).Add(Line(a.account, date, Payment(a.account, project, OrderId(), 1250, noon), 1250));
    }
    alipay_->Statements().SetBusy(c.busy);
    wechat_->Statements().SetBusy(c.busy);
    auto run = RunDate(Deps(), date, c.options);
    ASSERT_TRUE(run) << c.name << ": " << run.error().text;
    ASSERT_EQ(run->Reports.size(), std::size(kAccounts)) << c.name;
    // Reports are matched to kAccounts by position, so RunDate has to keep to that order, single
    // accounts before the sub-merchants.
    for (size_t i = 0; i < std::size(kAccounts); ++i) {
      const StatementReport& r = run->Reports[i];
      const std::string name = std::string(c.name) + ", " + r.For.Name();
      EXPECT_EQ(r.State, c.states[i]) << name << ": " << r.Error;
      if (r.State == StatementState::kFailed) {
        EXPECT_NE(r.Error.find(r.For.PayMode == 1 ? "SYSTEM_ERROR" : "isp.unknow-error"), std::string::npos)
            << name << ": " << r.Error;
        EXPECT_EQ(RecordText(Record(r.For, date), "state"), "failed") << name;
      }
    }
    // Takes out exactly the answers expected to be left and then checks that none remain, which
    // also empties the books for the next case.
    for (StatementBook* book : {&alipay_->Statements(), &wechat_->Statements()}) {
      for (int i = 0; i < c.left; ++i) EXPECT_TRUE(book->TakeBusy()) << c.name;
      EXPECT_FALSE(book->TakeBusy()) << c.name;
    }
  }
}

// Which instance gets which account is up to timing, so the checks use sums over both and the
// state of the shared store and streams. All payments start pending, so an account run twice would
// show in the counts.
TEST_F(ReconcileTest, TwoInstancesReconcileADayOnce) {
  const std::string date = NextDate(), project = NewProject();
  std::vector<std::string> ids;
  for (const auto& c : kAccounts) {
    ids.push_back(Payment(c.account, project, OrderId(), 1250, std::nullopt));
    Book(c.account).Add(Line(c.account, date, ids.back(), 1250));
  }
  const uint64_t events = Events();
  const pay::Deps deps = Deps();
  // Both instances tell one observer: each statement is counted once, by the instance that ran it.
  auto meters = std::make_shared<metrics::Metrics>();
  // Declared outside the block because the threads write to them. The jthreads join at its closing
  // brace, so both results are complete before they are read.
  utils::Result<DateRun> a, b;
  {
    // Owner, lease time and SkipDone. With SkipDone set, an account that the other instance holds
    // or has finished lands in Skipped.
    std::jthread first([&] { a = RunDate(deps, date, {"instance-a", std::chrono::seconds(600), true}, meters.get()); });
    std::jthread second([&] { b = RunDate(deps, date, {"instance-b", std::chrono::seconds(600), true}, meters.get()); });
  }
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(b) << b.error().text;
  // Four accounts and two instances make eight turns: four end in a report and four in a skip,
  // however they are shared out.
  EXPECT_EQ(a->Reports.size() + b->Reports.size(), std::size(kAccounts));
  EXPECT_EQ(a->Skipped.size() + b->Skipped.size(), std::size(kAccounts));
  for (const auto& run : {*a, *b}) {
    for (const auto& r : run.Reports) {
      EXPECT_EQ(r.State, StatementState::kDifferences) << r.For.Name() << ": " << r.Error;
      ASSERT_EQ(r.Repairs.size(), 1u) << r.For.Name();
      EXPECT_TRUE(r.Repairs[0].Pushed) << r.For.Name();
    }
  }
  for (const auto& id : ids) EXPECT_EQ(State(id), "paid") << id;
  EXPECT_EQ(Succ(project), std::size(kAccounts));
  // One reconciliation event per statement, on top of the one success event per repaired payment.
  EXPECT_EQ(Events(), events + std::size(kAccounts));
  for (const char* series : {
           R"(paysvc_reconcile_statements_total{mode="single",provider="alipay",state="differences"} 1)",
           R"(paysvc_reconcile_statements_total{mode="multi",provider="wechatpay",state="differences"} 1)",
           R"(paysvc_reconcile_discrepancies_total{kind="paid_not_in_ledger",mode="single",provider="wechatpay"} 1)",
           R"(paysvc_reconcile_discrepancies_total{kind="paid_not_in_ledger",mode="multi",provider="alipay"} 1)",
           R"(paysvc_reconcile_repairs_total{mode="single",outcome="pushed",provider="alipay"} 1)",
           R"(paysvc_reconcile_repairs_total{mode="multi",outcome="pushed",provider="wechatpay"} 1)",
       }) {
    EXPECT_NE(meters->Text().find(series), std::string::npos) << series << "\n" << meters->Text();
  }

  // The scheduler's next turn finds the day done; on demand it is run again and matches.
  auto later = RunDate(deps, date, {"instance-b", std::chrono::seconds(600), true}, meters.get());
  ASSERT_TRUE(later);
  // Everything is recorded as done, so a run with SkipDone has nothing to report.
  EXPECT_TRUE(later->Reports.empty());
  // SkipDone is off here and the owner is a new one. It gets all accounts although the 600 s of
  // the earlier leases are not over, so a finished run does not block the next.
  auto again = RunDate(deps, date, {"instance-c", std::chrono::seconds(600), false}, meters.get());
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Reports.size(), std::size(kAccounts));
  for (const auto& r : again->Reports) {
    EXPECT_EQ(r.State, StatementState::kMatched) << r.For.Name() << ": " << r.Error;
    EXPECT_TRUE(r.Repairs.empty()) << r.For.Name();
  }
  // Still the four events of the first run, since nothing was left to repair.
  EXPECT_EQ(Succ(project), std::size(kAccounts));
  // Four events from the first run and four from this one; the skipped turn in between added none.
  EXPECT_EQ(Events(), events + 2 * std::size(kAccounts));
  const std::string text = meters->Text();
  EXPECT_NE(text.find(R"(paysvc_reconcile_statements_total{mode="multi",provider="alipay",state="matched"} 1)"),
            std::string::npos)
      << text;
  // A second attempt at a repair would have been counted as "unchanged"; its absence shows that
  // none was made.
  EXPECT_EQ(text.find(R"(outcome="unchanged")"), std::string::npos) << text;
}

TEST_F(ReconcileTest, OnTheBusADateIsRunAndItsRecordsRead) {
  // Every answer reads the store, which a loaded machine can keep longer than the usual 5 s.
  constexpr auto kAnswer = std::chrono::seconds(30);
  const std::string date = NextDate(), project = NewProject();
  const int64_t noon = ShanghaiMidnight(date).value() + 12 * 3600;
  for (const auto& c : kAccounts) {
    Book(c.account).Add(Line(c.account, date, Payment(c.account, project, OrderId(), 1250, noon), 1250));
  }
  auto deps = std::make_shared<const pay::Deps>(Deps());
  std::unique_ptr<bus::test::RunningBus> service;
  {
    // Catches what is printed to stdout while the service starts, for the length of this block.
    bus::test::StdoutCapture banners;
    // A second connection to the same server that serves the two subjects. The fixture's bus_
    // stays the one that asks, so the requests really cross NATS.
    auto b = comm::NewNatsBus2(nats_->NatsUrl(), 0, 1, {},
                               {bus::ReconcileRun(deps), bus::ReconcileDetail(deps)});
    ASSERT_TRUE(b) << b.error().text;
    service = std::make_unique<bus::test::RunningBus>(std::shared_ptr<comm::NatsBus>(std::move(*b)));
  }
  // The envelope carries its result as JSON text. Anything but an array is recorded as a failure
  // and read as empty, so the test goes on without touching an invalid value.
  auto records = [](const comm::NatsResponse& env) {
    auto v = utils::ParseJson(env.Result);
    EXPECT_TRUE(v && v->is_array()) << env.Result;
    return v && v->is_array() ? v->as_array() : boost::json::array();
  };
  const std::string body = R"({"date":")" + date + R"("})";
  // A date not run yet is answered with an empty list and not with an error.
  EXPECT_TRUE(records(bus::test::Envelope(bus::test::Ask(*bus_, "pay.reconcile.detail", body, kAnswer))).empty());

  // The answer comes after the run has finished and holds the records themselves, one per account.
  auto run = bus::test::Envelope(bus::test::Ask(*bus_, "pay.reconcile.run", body, kAnswer));
  ASSERT_EQ(run.ErrorNo, 200) << run.ErrorDesc;
  auto ran = records(run);
  ASSERT_EQ(ran.size(), std::size(kAccounts));
  for (const auto& r : ran) {
    EXPECT_EQ(r.at("state").as_string(), "matched") << boost::json::serialize(r);
    EXPECT_EQ(r.at("date").as_string(), date);
    EXPECT_EQ(r.at("statement").at("amount").to_number<int64_t>(), 1250);
    EXPECT_TRUE(r.at("updateTime").is_string());
  }
  // Array comparison takes order into account, so reading the day must return the same records in
  // the same sequence as the run did.
  EXPECT_EQ(records(bus::test::Envelope(bus::test::Ask(*bus_, "pay.reconcile.detail", body, kAnswer))), ran);

  // There is no month 13: the request is refused with 400 in the envelope and not left unanswered.
  auto bad = bus::test::Envelope(bus::test::Ask(*bus_, "pay.reconcile.detail", R"({"date":"2027-13-01"})", kAnswer));
  EXPECT_EQ(bad.ErrorNo, 400);
  // The service is stopped inside the test, while the store, clients and bus its handlers refer to
  // still exist.
  deps.reset();
  service.reset();
}

TEST_F(ReconcileTest, TheSchedulerRunsTheDayBeforeOnce) {
  // The scheduler picks its date from the clock, so this test cannot use NextDate and seeds
  // yesterday by Shanghai's calendar.
  const std::string date = ShanghaiDate(std::chrono::system_clock::now() - std::chrono::days(1));
  const std::string project = NewProject();
  std::vector<std::string> ids;
  for (const auto& c : kAccounts) {
    ids.push_back(Payment(c.account, project, OrderId(), 1250, std::nullopt));
    Book(c.account).Add(Line(c.account, date, ids.back(), 1250));
  }
  // Counted before the schedulers start, since they may publish as soon as they are constructed.
  const uint64_t events = Events();
  {
    // Two instances, both past their time of day, looking at the clock often.
    auto deps = std::make_shared<const pay::Deps>(Deps());
    Scheduler first(deps, 0, std::chrono::milliseconds(50));
    Scheduler second(deps, 0, std::chrono::milliseconds(50));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends when four new events are there, or after 20 s. A timeout is not reported here; the
    // checks after the block fail in that case.
    while (Events() < events + std::size(kAccounts) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // At 50 ms a turn this leaves room for several more turns, in which a day run twice would give
    // itself away.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // more turns of both
  }
  // A second run would have found the repaired payments in order and replaced the record with
  // "matched". "differences" therefore shows that the day was run once.
  for (const auto& c : kAccounts) {
    EXPECT_EQ(RecordText(Record(c.account, date), "state"), "differences") << c.name;
  }
  for (const auto& id : ids) EXPECT_EQ(State(id), "paid") << id;
  EXPECT_EQ(Succ(project), std::size(kAccounts));
  EXPECT_EQ(Events(), events + std::size(kAccounts));
}

}  // namespace
}  // namespace paysvc::reconcile
