#include "pay/wechatpay/client.hpp"

#include "pay/crypto.hpp"
#include "pay/wechatpay/aead.hpp"
#include "pay/wechatpay/sign.hpp"
#include "utils/json.hpp"

namespace paysvc::pay::wechatpay {

namespace {

constexpr std::string_view kUserAgent = "paysvc-wechatpay/1.0";

// The path followed by the escaped query parameters in order.
std::string WithQuery(std::string path, const QueryParams& query) {
  char sep = '?';
  for (const auto& [name, value] : query) {
    path.push_back(sep);
    path += EscapeQueryValue(name);
    path.push_back('=');
    path += EscapeQueryValue(value);
    sep = '&';
  }
  return path;
}

std::string JsonKind(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::array: return "array";
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::null: return "null";
    default: return "number";
  }
}

std::string WriteBody(const BodyMap& body) {
  // Provider bodies are not embedded in HTML, so <, > and & stay as they are.
  utils::JsonWriter w(false);
  w.Value(boost::json::value(body));
  return w.Take();
}

}  // namespace

BodyMap WithMerchantId(BodyMap body, std::string_view key, std::string_view mchid) {
  auto* v = body.if_contains(key);
  if (v == nullptr || v->is_null() || (v->is_string() && v->as_string().empty())) body[key] = mchid;
  return body;
}

utils::Result<std::unique_ptr<Client>> Client::New(ClientConfig config) {
  if (config.MchId.empty() || config.SerialNo.empty() || config.ApiV3Key.empty() || config.PrivateKey.empty()) {
    return utils::Fail(std::string(kMissingInitParameter));
  }
  if (config.ApiV3Key.size() != kApiV3KeySize) return utils::Fail("the wechat api v3 key must be 32 bytes");
  if (config.RefreshPeriod <= std::chrono::milliseconds::zero()) {
    return utils::Fail("the platform certificate refresh period must be positive");
  }
  if (config.PublicKeyId.empty() != config.PublicKey.empty()) return utils::Fail(std::string(kMissingInitParameter));
  auto key = LoadPrivateKeyPem(config.PrivateKey);
  if (!key) return utils::Fail("wechat merchant private key: " + key.error().text);
  std::optional<PlatformPublicKey> public_key;
  if (!config.PublicKeyId.empty()) {
    auto pub = LoadPublicKeyPem(config.PublicKey);
    if (!pub) return utils::Fail("wechat pay public key: " + pub.error().text);
    public_key = PlatformPublicKey{config.PublicKeyId, std::move(*pub)};
  }
  return std::unique_ptr<Client>(new Client(std::move(config), std::move(*key), std::move(public_key)));
}

Client::Client(ClientConfig config, EvpPkeyPtr key, std::optional<PlatformPublicKey> public_key)
    : config_(std::move(config)), key_(std::move(key)), public_key_(std::move(public_key)), http_(config_.Http) {
  base_url_ = config_.BaseUrl.empty() ? std::string(kDefaultBaseUrl) : config_.BaseUrl;
  while (base_url_.ends_with('/')) base_url_.pop_back();
  // The key now lives in key_ only.
  OPENSSL_cleanse(config_.PrivateKey.data(), config_.PrivateKey.size());
  config_.PrivateKey.clear();
}

Client::~Client() {
  // renewer_, the last member, is joined first.
  renewer_.RequestStop();
}

bool Client::StopRenewal(std::chrono::steady_clock::time_point deadline) const {
  renewer_.RequestStop();
  stop_cv_.notify_all();
  return renewer_.Stop(deadline);
}

void Client::Debug(const std::string& line) const {
  if (config_.DebugLog) config_.DebugLog(line);
}

utils::Result<HttpResponse> Client::Send(std::string_view method, std::string_view path_and_query,
                                         const std::string& body, const CallOptions& opts) const {
  const std::string timestamp = UnixTimestamp();
  const std::string nonce = NewNonce();
  auto signature = RsaSha256SignBase64(key_.get(), RequestSignMessage(method, path_and_query, timestamp, nonce, body));
  if (!signature) return utils::Fail("wechatpay request signing: " + signature.error().text);

  HttpRequest req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path_and_query);
  req.body = body;
  req.timeout = opts.Timeout;
  req.headers = {
      {"Accept", "application/json"},
      {"User-Agent", std::string(kUserAgent)},
      {"Authorization", AuthorizationHeader(config_.MchId, nonce, *signature, timestamp, config_.SerialNo)},
  };
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  // In public-key mode the provider asks every request to name the key it is to answer with.
  if (public_key_) req.headers.emplace_back("Wechatpay-Serial", public_key_->Id);
  Debug("wechatpay request: " + req.method + " " + req.url + " body: " + body);
  return http_.Do(req);
}

utils::Result<Answer> Client::Call(std::string_view method, std::string_view path_and_query, std::string body,
                                   int success_status, const CallOptions& opts) const {
  return Observed("other", method, path_and_query, std::move(body), success_status, opts);
}

utils::Result<Answer> Client::Observed(std::string_view operation, std::string_view method,
                                       std::string_view path_and_query, std::string body, int success_status,
                                       const CallOptions& opts) const {
  const auto started = std::chrono::steady_clock::now();
  CallOutcome outcome = CallOutcome::kOk;
  auto answer = Exchange(method, path_and_query, std::move(body), success_status, opts, outcome);
  config_.Calls.Report("wechatpay", operation, outcome, started);
  return answer;
}

utils::Result<Answer> Client::Exchange(std::string_view method, std::string_view path_and_query, std::string body,
                                       int success_status, const CallOptions& opts, CallOutcome& outcome) const {
  outcome = CallOutcome::kTransportError;
  auto resp = Send(method, path_and_query, body, opts);
  if (!resp) return std::unexpected(resp.error());
  Debug("wechatpay answer: status " + std::to_string(resp->status) + " body: " + resp->body);

  Answer answer;
  answer.Sign.HeaderTimestamp = resp->Header("Wechatpay-Timestamp");
  answer.Sign.HeaderNonce = resp->Header("Wechatpay-Nonce");
  answer.Sign.HeaderSignature = resp->Header("Wechatpay-Signature");
  answer.Sign.HeaderSerial = resp->Header("Wechatpay-Serial");
  answer.Sign.SignBody = resp->body;
  answer.Sign.HeaderSignatureType = resp->Header("Wechatpay-Signature-Type");
  answer.RequestId = resp->Header("Request-ID");
  if (resp->status != success_status) {
    outcome = CallOutcome::kBusinessError;
    answer.Code = static_cast<int>(resp->status);
    answer.Error = std::move(resp->body);
    return answer;
  }
  outcome = CallOutcome::kBadSignature;
  if (auto ok = VerifySign(answer.Sign); !ok) {
    return utils::Fail("[" + std::string(kVerifySignatureError) + "]: " + ok.error().text);
  }
  outcome = CallOutcome::kBadAnswer;
  if (success_status != 204 || !answer.Sign.SignBody.empty()) {
    auto doc = utils::ParseJson(answer.Sign.SignBody);
    if (!doc) {
      return utils::Fail("[" + std::string(kUnmarshalError) + "]: " + doc.error().text +
                         ", bytes: " + answer.Sign.SignBody);
    }
    if (!doc->is_object()) {
      return utils::Fail("[" + std::string(kUnmarshalError) + "]: cannot unmarshal " + JsonKind(*doc) +
                         " into an object, bytes: " + answer.Sign.SignBody);
    }
    answer.Response = std::move(doc->as_object());
  }
  outcome = CallOutcome::kOk;
  return answer;
}

utils::Result<void> Client::VerifySign(const SignInfo& info) const {
  auto certs = Certificates();
  if (!certs && !public_key_) return utils::Fail("no platform certificates loaded");
  return VerifySignInfo(certs.get(), public_key_ ? &*public_key_ : nullptr, info);
}

std::shared_ptr<const PlatformCertificates> Client::Certificates() const {
  std::lock_guard lock(certs_mu_);
  return certs_;
}

utils::Result<std::string> Client::DecryptResource(std::string_view nonce, std::string_view associated_data,
                                                   std::string_view ciphertext_base64) const {
  return DecryptAes256Gcm(config_.ApiV3Key, nonce, associated_data, ciphertext_base64);
}

utils::Result<std::shared_ptr<const PlatformCertificates>> Client::DownloadCertificates() const {
  const auto started = std::chrono::steady_clock::now();
  CallOutcome outcome = CallOutcome::kOk;
  auto certs = FetchCertificates(outcome);
  config_.Calls.Report("wechatpay", "/v3/certificates", outcome, started);
  return certs;
}

utils::Result<std::shared_ptr<const PlatformCertificates>> Client::FetchCertificates(CallOutcome& outcome) const {
  constexpr std::string_view kPath = "/v3/certificates";
  outcome = CallOutcome::kTransportError;
  auto resp = Send("GET", kPath, "", {});
  if (!resp) return std::unexpected(resp.error());
  Debug("wechatpay answer: status " + std::to_string(resp->status) + " body: " + resp->body);
  outcome = CallOutcome::kBusinessError;
  if (resp->status != 200) {
    return utils::Fail("download platform certificates: HTTP " + std::to_string(resp->status) + ": " + resp->body);
  }
  outcome = CallOutcome::kBadAnswer;
  auto certs = DecodeCertificatesAnswer(resp->body, config_.ApiV3Key);
  if (!certs) return utils::Fail("download platform certificates: " + certs.error().text);
  outcome = CallOutcome::kBadSignature;
  // The answer is signed by one of the certificates it brings (or by the public key).
  SignInfo info{resp->Header("Wechatpay-Timestamp"), resp->Header("Wechatpay-Nonce"),
                resp->Header("Wechatpay-Signature"), resp->Header("Wechatpay-Serial"), resp->body,
                resp->Header("Wechatpay-Signature-Type")};
  if (auto ok = VerifySignInfo(certs->get(), public_key_ ? &*public_key_ : nullptr, info); !ok) {
    return utils::Fail("download platform certificates: [" + std::string(kVerifySignatureError) +
                       "]: " + ok.error().text);
  }
  outcome = CallOutcome::kOk;
  return certs;
}

void Client::KeepCertificates(std::shared_ptr<const PlatformCertificates> certs) {
  std::lock_guard lock(certs_mu_);
  certs_ = std::move(certs);
  certs_loaded_ = std::chrono::system_clock::now();
}

utils::Result<void> Client::Usable(std::chrono::system_clock::time_point now) const {
  if (!DownloadsCertificates()) return utils::Ok();
  std::shared_ptr<const PlatformCertificates> certs;
  std::chrono::system_clock::time_point loaded;
  {
    std::lock_guard lock(certs_mu_);
    certs = certs_;
    loaded = certs_loaded_;
  }
  if (!certs || certs->size() == 0) return utils::Fail("no platform certificates loaded");
  if (now - loaded > 2 * config_.RefreshPeriod) return utils::Fail("platform certificates not renewed in time");
  auto expires = ParseRfc3339(certs->Newest().ExpireTime);
  if (!expires) return utils::Fail("platform certificate expiry unreadable: " + expires.error().text);
  if (*expires <= now) return utils::Fail("platform certificates expired");
  return utils::Ok();
}

utils::Result<void> Client::AutoVerifySign() {
  if (renewer_.Running() || !DownloadsCertificates()) return utils::Ok();
  auto certs = DownloadCertificates();
  if (!certs) return std::unexpected(certs.error());
  KeepCertificates(std::move(*certs));
  renewer_ = utils::TaskThread("cert-renew", [this](std::stop_token stop) { RenewLoop(stop); });
  return utils::Ok();
}

void Client::RenewLoop(std::stop_token stop) {
  std::unique_lock lock(stop_mu_);
  while (!stop_cv_.wait_for(lock, stop, config_.RefreshPeriod, [&stop] { return stop.stop_requested(); })) {
    lock.unlock();
    auto certs = DownloadCertificates();
    if (certs) {
      KeepCertificates(std::move(*certs));
    } else if (config_.ErrorLog) {
      // The old certificates stay in use until a renewal succeeds.
      config_.ErrorLog("wechatpay platform certificate renewal failed: " + certs.error().text);
    }
    lock.lock();
  }
}

utils::Result<Answer> Client::PlaceOrder(std::string_view path, std::string_view merchant_key, BodyMap body,
                                         const CallOptions& opts) const {
  return Observed(path, "POST", path, WriteBody(WithMerchantId(std::move(body), merchant_key, MchId())), 200, opts);
}

utils::Result<Answer> Client::TransactionNative(BodyMap body, const CallOptions& opts) const {
  return PlaceOrder("/v3/pay/transactions/native", "mchid", std::move(body), opts);
}

utils::Result<Answer> Client::TransactionJsapi(BodyMap body, const CallOptions& opts) const {
  return PlaceOrder("/v3/pay/transactions/jsapi", "mchid", std::move(body), opts);
}

utils::Result<Answer> Client::TransactionApp(BodyMap body, const CallOptions& opts) const {
  return PlaceOrder("/v3/pay/transactions/app", "mchid", std::move(body), opts);
}

utils::Result<Answer> Client::TransactionH5(BodyMap body, const CallOptions& opts) const {
  return PlaceOrder("/v3/pay/transactions/h5", "mchid", std::move(body), opts);
}

utils::Result<boost::json::object> Client::JsapiPayParams(std::string_view app_id, std::string_view prepay_id) const {
  const std::string timestamp = UnixTimestamp();
  const std::string nonce = NewNonce();
  const std::string package = "prepay_id=" + std::string(prepay_id);
  auto sign = RsaSha256SignBase64(key_.get(), JsapiPaySignMessage(app_id, timestamp, nonce, package));
  if (!sign) return utils::Fail("wechatpay paySign: " + sign.error().text);
  boost::json::object o;
  o["appId"] = app_id;
  o["timeStamp"] = timestamp;
  o["nonceStr"] = nonce;
  o["package"] = package;
  o["signType"] = "RSA";
  o["paySign"] = *sign;
  return o;
}

utils::Result<boost::json::object> Client::AppPayParams(std::string_view app_id, std::string_view partner_id,
                                                        std::string_view prepay_id) const {
  const std::string timestamp = UnixTimestamp();
  const std::string nonce = NewNonce();
  auto sign = RsaSha256SignBase64(key_.get(), AppPaySignMessage(app_id, timestamp, nonce, prepay_id));
  if (!sign) return utils::Fail("wechatpay app sign: " + sign.error().text);
  boost::json::object o;
  o["appid"] = app_id;
  o["partnerid"] = partner_id;
  o["prepayid"] = prepay_id;
  o["package"] = "Sign=WXPay";
  o["noncestr"] = nonce;
  o["timestamp"] = timestamp;
  o["sign"] = *sign;
  return o;
}

utils::Result<Answer> Client::TransactionCloseOrder(std::string_view out_trade_no, const CallOptions& opts) const {
  BodyMap body;
  body["mchid"] = MchId();
  return Observed("/v3/pay/transactions/out-trade-no/{out_trade_no}/close", "POST",
                  "/v3/pay/transactions/out-trade-no/" + EscapePathSegment(out_trade_no) + "/close", WriteBody(body), 204,
                  opts);
}

utils::Result<Answer> Client::QueryOrderByOutTradeNo(std::string_view out_trade_no, const CallOptions& opts) const {
  return Observed("/v3/pay/transactions/out-trade-no/{out_trade_no}", "GET",
                  WithQuery("/v3/pay/transactions/out-trade-no/" + EscapePathSegment(out_trade_no), {{"mchid", MchId()}}),
                  "", 200, opts);
}

utils::Result<Answer> Client::PartnerQueryOrderByOutTradeNo(std::string_view out_trade_no, std::string_view sub_mchid,
                                                            const CallOptions& opts) const {
  return Observed("/v3/pay/partner/transactions/out-trade-no/{out_trade_no}", "GET",
                  WithQuery("/v3/pay/partner/transactions/out-trade-no/" + EscapePathSegment(out_trade_no),
                            {{"sp_mchid", MchId()}, {"sub_mchid", std::string(sub_mchid)}}),
                  "", 200, opts);
}

utils::Result<Answer> Client::Refund(BodyMap body, const CallOptions& opts) const {
  return Observed("/v3/refund/domestic/refunds", "POST", "/v3/refund/domestic/refunds", WriteBody(body), 200, opts);
}

utils::Result<Answer> Client::RefundQuery(std::string_view out_refund_no, const QueryParams& query,
                                          const CallOptions& opts) const {
  return Observed("/v3/refund/domestic/refunds/{out_refund_no}", "GET",
                  WithQuery("/v3/refund/domestic/refunds/" + EscapePathSegment(out_refund_no), query), "", 200, opts);
}

utils::Result<Answer> Client::PartnerTransactionNative(BodyMap body, const CallOptions& opts) const {
  return PlaceOrder("/v3/pay/partner/transactions/native", "sp_mchid", std::move(body), opts);
}

utils::Result<Answer> Client::PartnerTransactionH5(BodyMap body, const CallOptions& opts) const {
  return PlaceOrder("/v3/pay/partner/transactions/h5", "sp_mchid", std::move(body), opts);
}

utils::Result<Answer> Client::PartnerTransactionJsapi(BodyMap body, const CallOptions& opts) const {
  return PlaceOrder("/v3/pay/partner/transactions/jsapi", "sp_mchid", std::move(body), opts);
}

utils::Result<Answer> Client::PartnerTransactionApp(BodyMap body, const CallOptions& opts) const {
  return PlaceOrder("/v3/pay/partner/transactions/app", "sp_mchid", std::move(body), opts);
}

utils::Result<Answer> Client::PartnerCloseOrder(std::string_view out_trade_no, BodyMap body,
                                                const CallOptions& opts) const {
  return Observed("/v3/pay/partner/transactions/out-trade-no/{out_trade_no}/close", "POST",
                  "/v3/pay/partner/transactions/out-trade-no/" + EscapePathSegment(out_trade_no) + "/close",
              WriteBody(WithMerchantId(std::move(body), "sp_mchid", MchId())), 204, opts);
}

}  // namespace paysvc::pay::wechatpay
