// WeChat Pay API v3 client: signs requests with the merchant key, verifies
// answers with the platform certificates it downloads and renews, and offers
// the operations the payment strategies use.
//
// Shared by several threads after start-up; it holds no state of one call.
// The only state that changes is the platform certificate set, which the
// renewal thread swaps whole while calls keep reading the old or the new one.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pay/call_observer.hpp"
#include "pay/http_client.hpp"
#include "pay/openssl_handles.hpp"
#include "pay/wechatpay/certificates.hpp"
#include "utils/error.hpp"
#include "utils/task_thread.hpp"

namespace paysvc::pay::wechatpay {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.mch.weixin.qq.com";
inline constexpr std::chrono::hours kDefaultRefreshPeriod{12};

// The creation error for an empty merchant id, serial number, API v3 key or key.
inline constexpr std::string_view kMissingInitParameter = "missing wechat init parameter";
inline constexpr std::string_view kUnmarshalError = "unmarshal error";
inline constexpr std::string_view kVerifySignatureError = "verify signature error";

struct ClientConfig {
  std::string MchId;
  std::string SerialNo;    // serial number of the merchant's API certificate
  std::string ApiV3Key;
  std::string PrivateKey;  // PEM text of the merchant's RSA key (PKCS #1 or #8)
  std::string BaseUrl;     // empty: the provider's production address
  // Platform public-key mode: the id ("PUB_KEY_ID_…") and the PEM text of the
  // WeChat Pay public key, both or neither. With them, requests carry the id
  // in Wechatpay-Serial and answers naming it verify with that key.
  std::string PublicKeyId;
  std::string PublicKey;
  // With a public key: the platform certificates are downloaded and verify
  // too (a merchant moving to the public key). Without one they always are.
  bool WithPlatformCertificates = false;
  std::chrono::milliseconds RefreshPeriod = kDefaultRefreshPeriod;
  HttpClientOptions Http;
  // The client's debug output (requests and answers); nothing is written when empty.
  std::function<void(const std::string&)> DebugLog;
  // Failures of the background renewal, which has no caller to return them to.
  std::function<void(const std::string&)> ErrorLog;
  // Who hears of every call sent (operation: the v3 path template).
  CallReporting Calls;
};

// A provider body: members in the order they are set.
using BodyMap = boost::json::object;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct CallOptions {
  // The caller's deadline for this call; the transport's time-out otherwise.
  std::optional<std::chrono::milliseconds> Timeout;
};

// What an operation gives back when nothing failed. Code is 0 when the
// provider answered with the operation's success status (the answer then
// verified); otherwise it is that HTTP status and Error holds the raw body.
struct Answer {
  int Code = 0;
  std::string Error;
  boost::json::object Response;  // the decoded answer when Code is 0 (empty for 204)
  SignInfo Sign;                 // the answer's Wechatpay- headers and raw body
  std::string RequestId;         // the provider's Request-ID header
};

class Client {
 public:
  // Validates the settings and loads the key; makes no call.
  static utils::Result<std::unique_ptr<Client>> New(ClientConfig config);

  ~Client();  // stops and joins the renewal thread
  // Stops the renewal (a download under way is left to finish) and waits for
  // its thread; false when the deadline came first. The certificates held stay in use.
  bool StopRenewal(std::chrono::steady_clock::time_point deadline) const;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Downloads the platform certificates and starts their renewal every
  // RefreshPeriod. Until it has succeeded, every answer fails verification
  // (but those the public key verifies). With a public key and without
  // WithPlatformCertificates there is nothing to download.
  utils::Result<void> AutoVerifySign();

  const std::string& MchId() const { return config_.MchId; }
  const std::string& BaseUrl() const { return base_url_; }

  // POST /v3/pay/transactions/native; "mchid" filled in when absent.
  utils::Result<Answer> TransactionNative(BodyMap body, const CallOptions& opts = {}) const;
  // POST /v3/pay/transactions/jsapi (JSAPI and mini-program), /app and /h5;
  // "mchid" filled in when absent. JSAPI and App answer a "prepay_id", H5 an "h5_url".
  utils::Result<Answer> TransactionJsapi(BodyMap body, const CallOptions& opts = {}) const;
  utils::Result<Answer> TransactionApp(BodyMap body, const CallOptions& opts = {}) const;
  utils::Result<Answer> TransactionH5(BodyMap body, const CallOptions& opts = {}) const;
  // POST /v3/pay/transactions/out-trade-no/{out_trade_no}/close with {"mchid"}; success is 204.
  utils::Result<Answer> TransactionCloseOrder(std::string_view out_trade_no, const CallOptions& opts = {}) const;
  // GET /v3/pay/transactions/out-trade-no/{out_trade_no}?mchid=...; an order
  // the provider does not know is HTTP 404 ORDER_NOT_EXIST.
  utils::Result<Answer> QueryOrderByOutTradeNo(std::string_view out_trade_no, const CallOptions& opts = {}) const;
  // POST /v3/refund/domestic/refunds.
  utils::Result<Answer> Refund(BodyMap body, const CallOptions& opts = {}) const;
  // GET /v3/refund/domestic/refunds/{out_refund_no}, with the query parameters when given.
  utils::Result<Answer> RefundQuery(std::string_view out_refund_no, const QueryParams& query = {},
                                    const CallOptions& opts = {}) const;
  // POST /v3/pay/partner/transactions/native; "sp_mchid" filled in when absent.
  utils::Result<Answer> PartnerTransactionNative(BodyMap body, const CallOptions& opts = {}) const;
  // POST /v3/pay/partner/transactions/h5; "sp_mchid" filled in when absent.
  utils::Result<Answer> PartnerTransactionH5(BodyMap body, const CallOptions& opts = {}) const;
  // POST /v3/pay/partner/transactions/jsapi and /app; "sp_mchid" filled in when absent.
  utils::Result<Answer> PartnerTransactionJsapi(BodyMap body, const CallOptions& opts = {}) const;
  utils::Result<Answer> PartnerTransactionApp(BodyMap body, const CallOptions& opts = {}) const;

  // What a front end opens the payment of a prepay id with, signed with the
  // merchant key. JSAPI and mini-program (the page's or mini-program's app
  // id): appId, timeStamp, nonceStr, package "prepay_id=…", signType "RSA",
  // paySign. App (the mobile app's id and the merchant id the order was made
  // for): appid, partnerid, prepayid, package "Sign=WXPay", noncestr,
  // timestamp, sign.
  utils::Result<boost::json::object> JsapiPayParams(std::string_view app_id, std::string_view prepay_id) const;
  utils::Result<boost::json::object> AppPayParams(std::string_view app_id, std::string_view partner_id,
                                                  std::string_view prepay_id) const;
  // GET /v3/pay/partner/transactions/out-trade-no/{out_trade_no}?sp_mchid=...&sub_mchid=...
  utils::Result<Answer> PartnerQueryOrderByOutTradeNo(std::string_view out_trade_no, std::string_view sub_mchid,
                                                      const CallOptions& opts = {}) const;
  // POST /v3/pay/partner/transactions/out-trade-no/{out_trade_no}/close; "sp_mchid" filled in; success is 204.
  utils::Result<Answer> PartnerCloseOrder(std::string_view out_trade_no, BodyMap body,
                                          const CallOptions& opts = {}) const;

  // GET /v3/bill/tradebill?bill_date=YYYY-MM-DD&bill_type=ALL&tar_type=GZIP, with sub_mchid for a
  // sub-merchant: the signed answer names download_url, hash_type and hash_value. A day whose bill is
  // not made yet is HTTP 400 NO_STATEMENT_EXIST (or STATEMENT_CREATING while it is being made).
  utils::Result<Answer> TradeBill(std::string_view bill_date, std::string_view sub_mchid = {},
                                  const CallOptions& opts = {}) const;
  // The signed GET of a bill's download_url, which must be on the API's own address: the file's bytes
  // (gzip). The provider does not sign them: the caller checks their SHA1 against hash_value.
  utils::Result<std::string> DownloadBill(std::string_view download_url, const CallOptions& opts = {}) const;

  // A signed call of any operation: path_and_query exactly as sent (escaped),
  // body as sent ("" for none), the operation's success status.
  utils::Result<Answer> Call(std::string_view method, std::string_view path_and_query, std::string body,
                             int success_status, const CallOptions& opts = {}) const;

  // Checks an answer's or a notification's signature with the held certificates
  // or the public key.
  utils::Result<void> VerifySign(const SignInfo& info) const;
  // The certificates in use; nullptr before AutoVerifySign succeeded.
  std::shared_ptr<const PlatformCertificates> Certificates() const;
  // Whether answers can be verified now: always with the public key alone;
  // otherwise the certificates are loaded, the last download that succeeded
  // is at most two renewal periods old, and the newest has not expired.
  utils::Result<void> Usable(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
  // Notification resources are encrypted with the same API v3 key.
  utils::Result<std::string> DecryptResource(std::string_view nonce, std::string_view associated_data,
                                             std::string_view ciphertext_base64) const;

 private:
  Client(ClientConfig config, EvpPkeyPtr key, std::optional<PlatformPublicKey> public_key);
  bool DownloadsCertificates() const { return !public_key_ || config_.WithPlatformCertificates; }
  // POST of an order to path, with the merchant id member (mchid or sp_mchid) filled in.
  utils::Result<Answer> PlaceOrder(std::string_view path, std::string_view merchant_key, BodyMap body,
                                   const CallOptions& opts) const;

  utils::Result<std::shared_ptr<const PlatformCertificates>> DownloadCertificates() const;
  utils::Result<std::shared_ptr<const PlatformCertificates>> FetchCertificates(CallOutcome& outcome) const;
  utils::Result<Answer> Observed(std::string_view operation, std::string_view method, std::string_view path_and_query,
                                 std::string body, int success_status, const CallOptions& opts) const;
  utils::Result<Answer> Exchange(std::string_view method, std::string_view path_and_query, std::string body,
                                 int success_status, const CallOptions& opts, CallOutcome& outcome) const;
  void KeepCertificates(std::shared_ptr<const PlatformCertificates> certs);
  utils::Result<HttpResponse> Send(std::string_view method, std::string_view path_and_query, const std::string& body,
                                   const CallOptions& opts) const;
  void RenewLoop(std::stop_token stop);
  void Debug(const std::string& line) const;

  ClientConfig config_;
  std::string base_url_;
  EvpPkeyPtr key_;
  std::optional<PlatformPublicKey> public_key_;
  HttpClient http_;

  mutable std::mutex certs_mu_;
  std::shared_ptr<const PlatformCertificates> certs_;
  std::chrono::system_clock::time_point certs_loaded_;

  // The renewal's lifetime, not state any call reads: stopped on a shared
  // (const) client at the process's orderly end.
  std::mutex stop_mu_;
  mutable std::condition_variable_any stop_cv_;
  mutable utils::TaskThread renewer_;
};

// The same body with the merchant id member filled in when absent or empty.
BodyMap WithMerchantId(BodyMap body, std::string_view key, std::string_view mchid);

}  // namespace paysvc::pay::wechatpay
