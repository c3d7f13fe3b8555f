// The Alipay open-platform client, in public-key-certificate mode or in plain
// public-key mode (no certificate serial numbers are sent then).
//
// Built once and configured before any call; afterwards every call is const
// and the client holds nothing of a single call, so one client serves many
// threads. What belongs to one call (a sub-merchant's app auth token, a
// time-out) travels in CallOptions.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pay/alipay/errors.hpp"
#include "pay/alipay/sign.hpp"
#include "pay/call_observer.hpp"
#include "pay/http_client.hpp"
#include "pay/openssl_handles.hpp"
#include "utils/error.hpp"

namespace paysvc::pay::alipay {

inline constexpr std::string_view kProductionGateway = "https://openapi.alipay.com/gateway.do";
inline constexpr std::string_view kSandboxGateway = "https://openapi-sandbox.dl.alipaydev.com/gateway.do";

struct CallOptions {
  // Sent as the public parameter "app_auth_token" when not empty.
  std::string app_auth_token;
  // Overrides the transport's total time-out for this call.
  std::optional<std::chrono::milliseconds> timeout;
};

// A verified answer: the four common members, the signed member's raw text
// and its decoded members.
struct Response : ErrorResponse {
  std::string Body;  // the whole answer as received
  std::string Raw;   // the signed member's text within it
  boost::json::object Fields;
  // A member of the answer as text; empty when absent.
  std::string Get(std::string_view key) const;
};

// Reads the body of a 200 answer to `method`: its signed member (or
// "error_response"), the four common members, a business error unless "code"
// is 10000, and "sign" checked over the member's raw text with the Alipay
// public key (a null key fails the check).
utils::Result<Response> ReadAnswer(std::string_view method, std::string_view body, EVP_PKEY* alipay_public_key);

struct TradePrecreateResponse : Response {
  std::string OutTradeNo;
  std::string QrCode;
};
struct TradeCloseResponse : Response {
  std::string TradeNo;
  std::string OutTradeNo;
};
struct TradeQueryResponse : Response {
  std::string TradeNo;
  std::string OutTradeNo;
  std::string TradeStatus;  // WAIT_BUYER_PAY, TRADE_CLOSED, TRADE_SUCCESS, TRADE_FINISHED
  std::string TotalAmount;
  std::string BuyerLogonId;
};

struct TradeRefundResponse : Response {
  std::string TradeNo;
  std::string OutTradeNo;
  std::string BuyerLogonId;
  std::string FundChange;
  std::string RefundFee;
};
struct TradeFastpayRefundQueryResponse : Response {
  std::string TradeNo;
  std::string OutTradeNo;
  std::string OutRequestNo;
  std::string TotalAmount;
  std::string RefundAmount;
  std::string RefundStatus;
  std::string RefundReason;
};

struct BillDownloadUrlQueryResponse : Response {
  std::string BillDownloadUrl;
};

class Client {
 public:
  // app_id and the private key body are required ("missing alipay init
  // parameter"); the key must load as an RSA key. is_prod picks the
  // production or the sandbox gateway.
  static utils::Result<std::unique_ptr<Client>> New(std::string app_id, std::string_view private_key, bool is_prod);

  // Configuration, before the first call.
  Client& DebugSwitch(bool on);
  Client& SetReturnUrl(std::string url);
  Client& SetNotifyUrl(std::string url);
  // Replaces the gateway picked by is_prod (tests, proxies); ignored when empty.
  Client& SetGatewayUrl(std::string url);
  Client& SetHttpOptions(HttpClientOptions options);
  // Who hears of every call sent (operation: the method name).
  Client& SetCallReporting(CallReporting reporting);
  // Verifies every answer with the Alipay public key in this PEM certificate or public key.
  utils::Result<void> AutoVerifySign(std::string_view cert_or_key_pem);
  // "app_cert_sn" and "alipay_root_cert_sn" (and Alipay's own SN) from the three certificate files.
  utils::Result<void> SetCertSnByPath(const std::string& app_cert_path, const std::string& root_cert_path,
                                      const std::string& alipay_public_cert_path);
  utils::Result<void> SetCertSnByContent(std::string_view app_cert_pem, std::string_view root_cert_pem,
                                         std::string_view alipay_public_cert_pem);

  // The trade operations the payment strategies and the status sync use.
  utils::Result<TradePrecreateResponse> TradePrecreate(const BodyMap& bm, const CallOptions& opts = {}) const;
  utils::Result<TradeCloseResponse> TradeClose(const BodyMap& bm, const CallOptions& opts = {}) const;
  // "alipay.trade.query"; a trade the buyer has not scanned yet is the
  // business error ACQ.TRADE_NOT_EXIST.
  utils::Result<TradeQueryResponse> TradeQuery(const BodyMap& bm, const CallOptions& opts = {}) const;
  utils::Result<TradeRefundResponse> TradeRefund(const BodyMap& bm, const CallOptions& opts = {}) const;
  utils::Result<TradeFastpayRefundQueryResponse> TradeFastPayRefundQuery(const BodyMap& bm,
                                                                         const CallOptions& opts = {}) const;

  // "alipay.data.dataservice.bill.downloadurl.query" (bill_type, bill_date); a day whose statement is
  // not made yet is the business error isp.bill_not_exist. The URL lives about 30 s.
  utils::Result<BillDownloadUrlQueryResponse> BillDownloadUrlQuery(const BodyMap& bm, const CallOptions& opts = {}) const;
  // The GET of a bill_download_url: the statement's bytes (a zip). Unsigned: the short-lived URL is
  // the credential, so it is never logged.
  utils::Result<std::string> DownloadBill(std::string_view url, const CallOptions& opts = {}) const;

  // Any method: signs, posts, checks "code" and verifies the answer.
  utils::Result<Response> Call(std::string_view method, const BodyMap& bm, const CallOptions& opts = {}) const;

  // A payment the payer's device completes with Alipay itself (App, mobile
  // and PC web): the signed parameters of method, sorted and form-encoded as
  // the SDKs write them; nothing is sent. "out_trade_no", "total_amount" and
  // "subject" are required, as for a gateway call. The app's order string
  // carries no return_url.
  utils::Result<std::string> SdkExecute(std::string_view method, const BodyMap& bm, const CallOptions& opts = {}) const;
  // The URL a browser is sent to with GET: the gateway, "?", that form, with
  // the return_url.
  utils::Result<std::string> PageExecute(std::string_view method, const BodyMap& bm, const CallOptions& opts = {}) const;

  // The form parameters of a call, signed, as they would be posted (tests and diagnostics).
  utils::Result<std::map<std::string, std::string>> SignedParams(std::string_view method, const BodyMap& bm,
                                                                 const CallOptions& opts) const;

  const std::string& AppId() const { return app_id_; }
  const std::string& GatewayUrl() const { return gateway_url_; }
  const std::string& ReturnUrl() const { return return_url_; }
  const std::string& AppCertSn() const { return app_cert_sn_; }
  const std::string& AliPayRootCertSn() const { return root_cert_sn_; }
  const std::string& AliPayPublicCertSn() const { return alipay_cert_sn_; }
  bool VerifiesAnswers() const { return alipay_public_key_ != nullptr; }
  // The Alipay public key answers are verified with (notification checks reuse it); null when not set.
  EVP_PKEY* AliPayPublicKey() const { return alipay_public_key_.get(); }

 private:
  Client() = default;
  // The public parameters of a call, unsigned; empty ones are left out of the signature and the form.
  std::map<std::string, std::string> Params(std::string_view method, const BodyMap& bm, const CallOptions& opts) const;
  utils::Result<std::map<std::string, std::string>> Signed(std::map<std::string, std::string> params) const;
  utils::Result<std::string> DeviceForm(std::string_view method, const BodyMap& bm, const CallOptions& opts,
                                        bool browser) const;
  // Posts the signed parameters and checks the answer.
  utils::Result<Response> Send(std::string_view method, const std::map<std::string, std::string>& params,
                               const CallOptions& opts) const;

  std::string app_id_;
  EvpPkeyPtr private_key_;
  EvpPkeyPtr alipay_public_key_;
  bool is_prod_ = false;
  bool debug_ = false;
  std::string gateway_url_;
  std::string return_url_;
  std::string notify_url_;
  std::string app_cert_sn_;
  std::string root_cert_sn_;
  std::string alipay_cert_sn_;
  std::shared_ptr<HttpClient> http_;
  CallReporting calls_;
};

}  // namespace paysvc::pay::alipay
