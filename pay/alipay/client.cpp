#include "pay/alipay/client.hpp"

#include "log/logger.hpp"
#include "pay/alipay/response.hpp"
#include "pay/crypto.hpp"
#include "utils/json.hpp"

namespace paysvc::pay::alipay {
namespace {

std::unexpected<utils::Error> UnmarshalError(std::string_view body) {
  return Fail("[" + std::string(kUnmarshalErr) + "], bytes: " + std::string(body), kErrUnmarshal);
}

std::unexpected<utils::Error> VerifyError(std::string_view why) {
  return Fail("[" + std::string(kVerifySignatureErr) + "]: " + std::string(why), kErrVerifySign);
}

utils::Result<void> RequireTradeNo(const BodyMap& bm) {
  if (bm.GetString("out_trade_no").empty() && bm.GetString("trade_no").empty()) {
    return Fail(std::string(kTradeNoRequired), kErrTradeNo);
  }
  return utils::Ok();
}

// The form as posted, for the debug output: the app auth token is a
// credential of the sub-merchant and never shown.
std::string EncodeForm(const std::map<std::string, std::string>& params, bool masked) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (v.empty()) continue;
    if (!out.empty()) out += '&';
    out += FormEscape(k);
    out += '=';
    out += masked && k == "app_auth_token" ? std::string("***") : FormEscape(v);
  }
  return out;
}

// Reads a text member into out; a member of another type makes the answer undecodable.
bool ReadText(const boost::json::object& obj, std::string_view key, std::string& out) {
  auto v = utils::GetString(obj, key);
  if (!v) return false;
  out = v->value_or("");
  return true;
}

template <class T>
utils::Result<T> Typed(utils::Result<Response> r, std::initializer_list<std::pair<std::string_view, std::string T::*>> fields) {
  if (!r) return std::unexpected(r.error());
  T out;
  static_cast<Response&>(out) = std::move(*r);
  for (const auto& [key, member] : fields) {
    if (!ReadText(out.Fields, key, out.*member)) return UnmarshalError(out.Body);
  }
  return out;
}

}  // namespace

std::string Response::Get(std::string_view key) const {
  const auto* v = utils::FindKey(Fields, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return std::string(v->get_string());
  utils::JsonWriter w(false);
  w.Value(*v);
  return w.Take();
}

utils::Result<std::unique_ptr<Client>> Client::New(std::string app_id, std::string_view private_key, bool is_prod) {
  if (app_id.empty() || private_key.empty()) return Fail(std::string(kMissingInitParam), kErrInit);
  auto key = LoadPrivateKey(private_key);
  if (!key) return Fail(key.error().text, kErrInit);
  std::unique_ptr<Client> c(new Client());
  c->app_id_ = std::move(app_id);
  c->private_key_ = std::move(*key);
  c->is_prod_ = is_prod;
  c->gateway_url_ = std::string(is_prod ? kProductionGateway : kSandboxGateway);
  c->http_ = std::make_shared<HttpClient>();
  return c;
}

Client& Client::DebugSwitch(bool on) {
  debug_ = on;
  return *this;
}
Client& Client::SetReturnUrl(std::string url) {
  return_url_ = std::move(url);
  return *this;
}
Client& Client::SetNotifyUrl(std::string url) {
  notify_url_ = std::move(url);
  return *this;
}
Client& Client::SetGatewayUrl(std::string url) {
  if (!url.empty()) gateway_url_ = std::move(url);
  return *this;
}
Client& Client::SetCallReporting(CallReporting reporting) {
  calls_ = std::move(reporting);
  return *this;
}

Client& Client::SetHttpOptions(HttpClientOptions options) {
  http_ = std::make_shared<HttpClient>(std::move(options));
  return *this;
}

utils::Result<void> Client::AutoVerifySign(std::string_view cert_or_key_pem) {
  auto key = LoadPublicKeyPem(cert_or_key_pem);
  if (!key) return std::unexpected(key.error());
  alipay_public_key_ = std::move(*key);
  return utils::Ok();
}

utils::Result<void> Client::SetCertSnByPath(const std::string& app_cert_path, const std::string& root_cert_path,
                                            const std::string& alipay_public_cert_path) {
  auto app = ReadFile(app_cert_path);
  if (!app) return std::unexpected(app.error());
  auto root = ReadFile(root_cert_path);
  if (!root) return std::unexpected(root.error());
  auto pub = ReadFile(alipay_public_cert_path);
  if (!pub) return std::unexpected(pub.error());
  return SetCertSnByContent(*app, *root, *pub);
}

utils::Result<void> Client::SetCertSnByContent(std::string_view app_cert_pem, std::string_view root_cert_pem,
                                               std::string_view alipay_public_cert_pem) {
  auto app = GetCertSn(app_cert_pem);
  if (!app) return utils::Fail("get app_cert_sn return err: " + app.error().text);
  auto root = GetRootCertSn(root_cert_pem);
  if (!root) return utils::Fail("get alipay_root_cert_sn return err: " + root.error().text);
  auto pub = GetCertSn(alipay_public_cert_pem);
  if (!pub) return utils::Fail("get alipay_cert_sn return err: " + pub.error().text);
  app_cert_sn_ = std::move(*app);
  root_cert_sn_ = std::move(*root);
  alipay_cert_sn_ = std::move(*pub);
  return utils::Ok();
}

std::map<std::string, std::string> Client::Params(std::string_view method, const BodyMap& bm,
                                                 const CallOptions& opts) const {
  return {
      {"app_id", app_id_},
      {"method", std::string(method)},
      {"format", "JSON"},
      {"charset", "utf-8"},
      {"sign_type", "RSA2"},
      {"version", "1.0"},
      {"timestamp", ShanghaiTimestamp()},
      {"app_cert_sn", app_cert_sn_},
      {"alipay_root_cert_sn", root_cert_sn_},
      {"return_url", return_url_},
      {"notify_url", notify_url_},
      {"app_auth_token", opts.app_auth_token},
      {"biz_content", bm.ToJson()},
  };
}

utils::Result<std::map<std::string, std::string>> Client::Signed(std::map<std::string, std::string> p) const {
  auto sign = Sign(private_key_.get(), p);
  if (!sign) return std::unexpected(sign.error());
  p["sign"] = std::move(*sign);
  return p;
}

utils::Result<std::map<std::string, std::string>> Client::SignedParams(std::string_view method, const BodyMap& bm,
                                                                       const CallOptions& opts) const {
  return Signed(Params(method, bm, opts));
}

utils::Result<std::string> Client::DeviceForm(std::string_view method, const BodyMap& bm, const CallOptions& opts,
                                              bool browser) const {
  if (auto ok = bm.CheckEmptyError({"out_trade_no", "total_amount", "subject"}); !ok) return std::unexpected(ok.error());
  auto unsigned_params = Params(method, bm, opts);
  // Only a browser comes back to a page; the app SDK returns to the app.
  if (!browser) unsigned_params.erase("return_url");
  auto params = Signed(std::move(unsigned_params));
  if (!params) return std::unexpected(params.error());
  if (debug_) log::Debugf("Alipay_Request: %s", EncodeForm(*params, true));
  return EncodeForm(*params, false);
}

utils::Result<std::string> Client::SdkExecute(std::string_view method, const BodyMap& bm,
                                             const CallOptions& opts) const {
  return DeviceForm(method, bm, opts, false);
}

utils::Result<std::string> Client::PageExecute(std::string_view method, const BodyMap& bm,
                                              const CallOptions& opts) const {
  auto form = DeviceForm(method, bm, opts, true);
  if (!form) return std::unexpected(form.error());
  // A gateway address with a query of its own (a proxy's) keeps it.
  return gateway_url_ + (gateway_url_.find('?') == std::string::npos ? "?" : "&") + *form;
}

namespace {

CallOutcome OutcomeOf(const utils::Result<Response>& r) {
  if (r) return CallOutcome::kOk;
  if (r.error().domain != utils::Domain::kAlipay) return CallOutcome::kTransportError;
  switch (r.error().code) {
    case kErrBusiness: return CallOutcome::kBusinessError;
    case kErrVerifySign: return CallOutcome::kBadSignature;
    case kErrUnmarshal: return CallOutcome::kBadAnswer;
    default: return CallOutcome::kTransportError;
  }
}

}  // namespace

utils::Result<Response> Client::Call(std::string_view method, const BodyMap& bm, const CallOptions& opts) const {
  auto params = SignedParams(method, bm, opts);
  if (!params) return std::unexpected(params.error());
  const auto started = std::chrono::steady_clock::now();
  auto answer = Send(method, *params, opts);
  calls_.Report("alipay", method, OutcomeOf(answer), started);
  return answer;
}

utils::Result<Response> Client::Send(std::string_view method, const std::map<std::string, std::string>& params,
                                     const CallOptions& opts) const {
  if (debug_) log::Debugf("Alipay_Request: %s", EncodeForm(params, true));
  HttpRequest req{"POST",
                  gateway_url_,
                  {{"Content-Type", "application/x-www-form-urlencoded;charset=utf-8"}, {"Accept", "*/*"}},
                  EncodeForm(params, false),
                  opts.timeout};
  auto res = http_->Do(req);
  if (!res) return std::unexpected(res.error());
  if (debug_) log::Debugf("Alipay_Response: %d > %s", res->status, res->body);
  if (res->status != 200) {
    return Fail("HTTP Request Error, StatusCode = " + std::to_string(res->status), kErrHttpStatus);
  }
  return ReadAnswer(method, res->body, alipay_public_key_.get());
}

utils::Result<Response> ReadAnswer(std::string_view method, std::string_view body, EVP_PKEY* alipay_public_key) {
  auto member = FindTopLevelMember(body, ResponseKey(method));
  if (!member) return UnmarshalError(body);
  // Gateway-level refusals (a bad app id, an unknown method) come under "error_response".
  if (!*member) {
    member = FindTopLevelMember(body, "error_response");
    if (!member || !*member) return UnmarshalError(body);
  }
  Response out;
  out.Body = body;
  out.Raw = std::string(**member);
  auto parsed = utils::ParseJson(out.Raw);
  if (!parsed || !parsed->is_object()) return UnmarshalError(body);
  out.Fields = std::move(parsed->as_object());
  if (!ReadText(out.Fields, "code", out.Code) || !ReadText(out.Fields, "msg", out.Msg) ||
      !ReadText(out.Fields, "sub_code", out.SubCode) || !ReadText(out.Fields, "sub_msg", out.SubMsg)) {
    return UnmarshalError(body);
  }
  if (out.Code != kSuccessCode) return std::unexpected(BizError(out));

  auto top = utils::ParseJson(body);
  std::string sign;
  if (!top || !top->is_object() || !ReadText(top->as_object(), "sign", sign)) return UnmarshalError(body);
  if (!alipay_public_key) return VerifyError("no Alipay public key to verify the answer with");
  if (sign.empty()) return VerifyError("sign is empty");
  auto ok = RsaSha256VerifyBase64(alipay_public_key, out.Raw, sign);
  if (!ok) return VerifyError(ok.error().text);
  return out;
}

utils::Result<TradePrecreateResponse> Client::TradePrecreate(const BodyMap& bm, const CallOptions& opts) const {
  if (auto ok = bm.CheckEmptyError({"out_trade_no", "total_amount", "subject"}); !ok) return std::unexpected(ok.error());
  return Typed<TradePrecreateResponse>(Call("alipay.trade.precreate", bm, opts),
                                       {{"out_trade_no", &TradePrecreateResponse::OutTradeNo},
                                        {"qr_code", &TradePrecreateResponse::QrCode}});
}

utils::Result<TradeCloseResponse> Client::TradeClose(const BodyMap& bm, const CallOptions& opts) const {
  if (auto ok = RequireTradeNo(bm); !ok) return std::unexpected(ok.error());
  return Typed<TradeCloseResponse>(Call("alipay.trade.close", bm, opts),
                                   {{"trade_no", &TradeCloseResponse::TradeNo},
                                    {"out_trade_no", &TradeCloseResponse::OutTradeNo}});
}

utils::Result<TradeQueryResponse> Client::TradeQuery(const BodyMap& bm, const CallOptions& opts) const {
  if (auto ok = RequireTradeNo(bm); !ok) return std::unexpected(ok.error());
  using R = TradeQueryResponse;
  return Typed<R>(Call("alipay.trade.query", bm, opts), {{"trade_no", &R::TradeNo},
                                                         {"out_trade_no", &R::OutTradeNo},
                                                         {"trade_status", &R::TradeStatus},
                                                         {"total_amount", &R::TotalAmount},
                                                         {"buyer_logon_id", &R::BuyerLogonId}});
}

utils::Result<TradeRefundResponse> Client::TradeRefund(const BodyMap& bm, const CallOptions& opts) const {
  if (auto ok = bm.CheckEmptyError({"refund_amount"}); !ok) return std::unexpected(ok.error());
  if (auto ok = RequireTradeNo(bm); !ok) return std::unexpected(ok.error());
  return Typed<TradeRefundResponse>(Call("alipay.trade.refund", bm, opts),
                                    {{"trade_no", &TradeRefundResponse::TradeNo},
                                     {"out_trade_no", &TradeRefundResponse::OutTradeNo},
                                     {"buyer_logon_id", &TradeRefundResponse::BuyerLogonId},
                                     {"fund_change", &TradeRefundResponse::FundChange},
                                     {"refund_fee", &TradeRefundResponse::RefundFee}});
}

utils::Result<TradeFastpayRefundQueryResponse> Client::TradeFastPayRefundQuery(const BodyMap& bm,
                                                                               const CallOptions& opts) const {
  if (auto ok = bm.CheckEmptyError({"out_request_no"}); !ok) return std::unexpected(ok.error());
  if (auto ok = RequireTradeNo(bm); !ok) return std::unexpected(ok.error());
  using R = TradeFastpayRefundQueryResponse;
  return Typed<R>(Call("alipay.trade.fastpay.refund.query", bm, opts),
                  {{"trade_no", &R::TradeNo},
                   {"out_trade_no", &R::OutTradeNo},
                   {"out_request_no", &R::OutRequestNo},
                   {"total_amount", &R::TotalAmount},
                   {"refund_amount", &R::RefundAmount},
                   {"refund_status", &R::RefundStatus},
                   {"refund_reason", &R::RefundReason}});
}

}  // namespace paysvc::pay::alipay
