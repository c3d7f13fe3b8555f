// One provider account (Alipay direct, Alipay for sub-merchants, WeChat Pay
// direct, WeChat Pay partner) behind one interface: the account owns its
// rules, which ids a call names and which authorization it carries, so that
// the callers (the bus services, the status syncs, the notification routes,
// readiness) say what they want and never which account they talk to.
//
// Every call checks the context before it starts and gives the provider at
// most what is left of the context's deadline. A refusal is an error with a
// utils::Refusal; an account whose client was not built fails every call
// with its own "not available" text and calls nobody.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/report/report.hpp"
#include "pay/mode.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace paysvc::pay {

namespace alipay {
class PublicKeyFiles;
}

// Which account: the provider number and the merchant mode.
struct AccountKey {
  int32_t PayMode = ALIPAY;
  int32_t Mode = SINGLE;
  friend bool operator==(const AccountKey&, const AccountKey&) = default;
};

// The sub-merchant a sub-merchant account acts for, as the store knows it.
struct SubMerchant {
  std::string Key;
  std::string AlipaySellerId;
  std::string AlipayAuthToken;  // secret: never logged
  std::string WechatSellerId;
};

// A payment to open, in the account's terms.
struct Opening {
  std::string Method;       // the account's name of the way: "alipay.trade.precreate", "native", "jsapi", ...
  std::string OutTradeNo;
  std::string Description;  // the order's name
  int64_t AmountFen = 0;
  std::string PayerIp;
  std::string PayerOs;      // "iphone", "andriod", "wap": an H5 page's kind
  std::string PayerOpenId;
  std::string PayerAppId;   // the mini-program's or app's own id, when it has one
  const SubMerchant* Seller = nullptr;  // the sub-merchant accounts' whom-for
};

struct Opened {
  boost::json::value Result;
  std::string Trace;  // the provider's answer in its debug form, for the console
};

// The ids a payment of the account is reported under.
struct PaymentIds {
  std::string AppId;
  std::string MchId;  // WeChat Pay's merchant id; empty for Alipay
};

// A trade at the provider, by the merchant's trade number.
struct TradeRef {
  std::string OutTradeNo;
  const SubMerchant* Seller = nullptr;
};

// What the provider says about a trade when asked.
struct TradeAnswer {
  ledger::Report Report = ledger::Report::kUnpaid;
  std::string TradeNo;
  ledger::Trade Facts;  // what the answer gives to check it by (amount, account)
};

struct RefundGoods {
  std::optional<std::string> Id;  // required by WeChat Pay's body
  std::string Name;
  std::optional<int32_t> UnitPrice;
  std::optional<int32_t> RefundAmount;
  std::optional<int32_t> Quantity;
};

// A refund to ask for, or to ask about.
struct RefundRequest {
  std::string Id;  // out_request_no, out_refund_no
  std::string OutTradeNo;
  std::string Reason;
  std::optional<int32_t> AmountFen;  // required by Alipay
  std::optional<int32_t> TotalFen;
  RefundGoods Goods;
  const SubMerchant* Seller = nullptr;
  // Hears of the body before it is sent (the console's debug form); none: no one.
  std::function<void(const boost::json::object&)> ShowBody;
};

// What the provider answered a refund, for the refund ledger: the report
// (kRefused for a refusal, kUnknown when no answer came) and its refund number.
struct RefundAnswer {
  ledger::RefundReport Report = ledger::RefundReport::kUnknown;
  std::string RefundNo;
};

// What the provider says about a refund.
struct RefundQueried {
  std::optional<std::string> Status;  // its status text; none when the answer has none
  ledger::RefundReport Outcome = ledger::RefundReport::kUnknown;
  ledger::RefundFacts Facts;  // Id, and what the answer tells; PayMode and Mode left to the caller
  std::string Unread;         // why the answer gives no report (empty: it does)
};

// A notification as it came in: the form (Alipay) or the body and headers (WeChat Pay).
struct Notification {
  std::map<std::string, std::string> Form;
  std::string Body;
  std::map<std::string, std::string> Headers;
  alipay::PublicKeyFiles* KeyFiles = nullptr;  // parsed key files to reuse, if any
};

// A notification that verified: a payment's report, or a refund's.
struct Notice {
  utils::Result<ledger::Reported> Payment = ledger::Reported{};
  std::optional<ledger::RefundReport> RefundOutcome;
  ledger::RefundFacts RefundFacts;
};

// The error code (utils::Domain::kNone) of a notification whose signature
// does not verify.
inline constexpr int kBadNotifySignature = 1;

class Provider {
 public:
  virtual ~Provider() = default;

  virtual AccountKey Key() const = 0;
  // "single_alipay": the readiness check's and the metrics' name.
  virtual std::string_view Name() const = 0;
  // The client was built.
  virtual bool Built() const = 0;
  // Whether calls can work now (the WeChat Pay certificates are current).
  virtual utils::Result<void> Ready() const = 0;
  // The ids the provider's reports name a payment by; payer_app_id: the app
  // a WeChat Pay order is made for, when it has its own.
  virtual PaymentIds Ids(std::string_view payer_app_id) const = 0;
  // The sub-merchant's id at this provider.
  virtual std::string SellerIdOf(const SubMerchant& s) const = 0;
  // The account's refunds and their queries act for the sub-merchant of
  // the payment (RefundRequest::Seller), not only for the account.
  virtual bool RefundsActForSeller() const = 0;
  // The configuration has a record for the account ("no single-merchant
  // payment settings for the shop <name>" otherwise).
  virtual utils::Result<void> HasSettings() const = 0;

  // The text the payer's device opens (a QR-code content, a URL, an order
  // string) as a JSON string, or the parameters object of a device's payment
  // call. An Alipay amount goes as yuan with two decimals, a WeChat Pay one in fen.
  virtual utils::Result<Opened> Open(const utils::Context& ctx, const Opening& o) const = 0;
  virtual utils::Result<TradeAnswer> Query(const utils::Context& ctx, const TradeRef& t) const = 0;
  virtual utils::Result<void> Close(const utils::Context& ctx, const TradeRef& t) const = 0;
  virtual utils::Result<RefundAnswer> Refund(const utils::Context& ctx, const RefundRequest& r) const = 0;
  virtual utils::Result<RefundQueried> RefundQuery(const utils::Context& ctx, const RefundRequest& r) const = 0;
  // A notification verified and read; a signature that does not verify is
  // the error kBadNotifySignature.
  virtual utils::Result<Notice> Verify(const Notification& n) const = 0;
};

}  // namespace paysvc::pay
