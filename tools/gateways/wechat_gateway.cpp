#include "tools/gateways/wechat_gateway.hpp"

#include <charconv>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "pay/crypto.hpp"
#include "pay/http_client.hpp"
#include "tools/gateways/command.hpp"
#include "tools/gateways/test_pki.hpp"

namespace paysvc::testing {

namespace json = boost::json;
using Clock = std::chrono::system_clock;

namespace {

// Written here rather than taken from the client, so that a mistake in the
// client's message layout cannot hide behind the same mistake in the gateway.
std::string RequestMessage(const GatewayRequest& req, std::string_view ts, std::string_view nonce) {
  return req.method + "\n" + req.target + "\n" + std::string(ts) + "\n" + std::string(nonce) + "\n" + req.body + "\n";
}
std::string AnswerMessage(std::string_view ts, std::string_view nonce, std::string_view body) {
  return std::string(ts) + "\n" + std::string(nonce) + "\n" + std::string(body) + "\n";
}

std::string RandomText(size_t n) {
  static constexpr std::string_view kChars = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string raw = pay::RandomBytes(n);
  for (char& c : raw) c = kChars[static_cast<unsigned char>(c) % kChars.size()];
  return raw;
}

int64_t UnixNow() { return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count(); }

// RFC 3339 in China Standard Time, as the provider writes its times.
std::string Rfc3339Cst(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t + std::chrono::hours(8));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+08:00", &tm);
  return buf;
}

// Authorization: WECHATPAY2-SHA256-RSA2048 k="v",k="v",...
std::map<std::string, std::string> ParseAuthorization(std::string_view h) {
  std::map<std::string, std::string> out;
  constexpr std::string_view kScheme = "WECHATPAY2-SHA256-RSA2048 ";
  if (!h.starts_with(kScheme)) return out;
  h.remove_prefix(kScheme.size());
  while (!h.empty()) {
    auto eq = h.find("=\"");
    if (eq == std::string_view::npos) return {};
    auto end = h.find('"', eq + 2);
    if (end == std::string_view::npos) return {};
    out.emplace(std::string(h.substr(0, eq)), std::string(h.substr(eq + 2, end - eq - 2)));
    h.remove_prefix(end + 1);
    if (!h.empty() && h.front() == ',') h.remove_prefix(1);
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Error(std::string_view code, std::string_view message) {
  json::object o;
  o["code"] = code;
  o["message"] = message;
  return json::serialize(o);
}

// The value at a /-separated path of members, or nullptr.
const json::value* At(const json::value& doc, std::string_view path) {
  const json::value* v = &doc;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto name = path.substr(0, slash);
    if (!v->is_object()) return nullptr;
    v = v->as_object().if_contains(name);
    if (v == nullptr) return nullptr;
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return v;
}

bool Present(const json::value* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_string()) return !v->as_string().empty();
  return true;
}

// The gateway's answers name the order they were made for.
std::string PrepayId(std::string_view out_trade_no) { return "wx" + std::string(out_trade_no); }
std::string H5Url(std::string_view out_trade_no) {
  return "https://wx.tenpay.com/cgi-bin/mmpayweb-bin/checkmweb?prepay_id=" + PrepayId(out_trade_no) + "&package=1";
}

struct Platform {
  std::string serial;
  std::string cert_pem;
  pay::EvpPkeyPtr key;
  Clock::time_point effective;
  bool served = true;
};

struct Answer {
  int status = 200;
  std::string body;
};

}  // namespace

WechatGatewayConfig DefaultWechatGatewayConfig() {
  const auto& pki = TestPki::Shared();
  WechatGatewayConfig c;
  c.merchant_serial = pki.merchant_serial;
  c.merchant_public_pem = pki.merchant_key.public_pem;
  c.api_v3_key = "TestApiV3Key0123456789abcdefABCD";
  return c;
}

struct WechatGateway::Impl {
  WechatGatewayConfig config;
  pay::EvpPkeyPtr merchant_key;
  std::string ca_file;

  mutable std::mutex mu;
  std::vector<Platform> platforms;  // guarded by mu
  std::string signer;
  Fault fault = Fault::kNone;
  Deviation deviation;
  std::chrono::milliseconds delay{0};
  std::map<std::pair<std::string, std::string>, Answer> fixed;
  std::vector<Received> received;
  std::map<std::string, json::object> refunds;  // out_refund_no -> answer
  // How each refund plays out: its outcome, when it ends (none: at once),
  // and its notification.
  struct Played {
    std::string outcome = "SUCCESS";
    std::optional<Clock::time_point> ends;
    std::string notify_url;
    bool notify = false;
  };
  std::map<std::string, Played> played;
  std::string refund_outcome = "SUCCESS";
  std::optional<std::chrono::milliseconds> refund_after;
  bool refund_withheld = false;
  size_t refund_posted = 0;
  std::condition_variable_any refund_cv;

  // The refund as its query shows it now. Caller holds mu.
  json::object RefundNow(const std::string& no) const {
    json::object o = refunds.at(no);
    const Played& p = played.at(no);
    if (p.ends && Clock::now() < *p.ends) {
      o["status"] = "PROCESSING";
      return o;
    }
    o["status"] = p.outcome;
    if (p.outcome == "SUCCESS") o["success_time"] = Rfc3339Cst(Clock::now());
    return o;
  }

  // A refund notification's resource. Caller holds mu.
  std::string RefundResourceOf(const std::string& no) const {
    const json::object a = RefundNow(no);
    json::object o;
    if (a.contains("sub_mchid")) {
      o["sp_mchid"] = config.mch_id;
      o["sub_mchid"] = a.at("sub_mchid");
    } else {
      o["mchid"] = config.mch_id;
    }
    o["out_trade_no"] = a.at("out_trade_no");
    o["transaction_id"] = a.at("transaction_id");
    o["out_refund_no"] = no;
    o["refund_id"] = a.at("refund_id");
    o["refund_status"] = a.at("status");
    if (a.contains("success_time")) o["success_time"] = a.at("success_time");
    o["user_received_account"] = a.at("user_received_account");
    json::object amount;
    if (const json::object* in = a.at("amount").if_object()) {
      for (const char* k : {"total", "refund"}) {
        if (in->contains(k)) amount[k] = in->at(k);
      }
      if (in->contains("total")) amount["payer_total"] = in->at("total");
      if (in->contains("refund")) amount["payer_refund"] = in->at("refund");
    }
    o["amount"] = std::move(amount);
    return json::serialize(o);
  }
  std::map<std::string, GatewayTrade> trades;   // out_trade_no -> state
  bool track_created = false;
  size_t downloads = 0;
  size_t refused = 0;
  StatementBook statements;
  int added = 0;

  const Platform& Find(const std::string& serial) const {
    for (const auto& p : platforms)
      if (p.serial == serial) return p;
    throw std::invalid_argument("wechat gateway: no platform certificate " + serial);
  }

  // The four signature headers over body, honouring the current fault. Caller holds mu.
  GatewayHeaders SignHeaders(std::string_view body) const {
    const Platform& p = Find(signer);
    int64_t ts = UnixNow() - deviation.age.count();
    if (fault == Fault::kExpiredTimestamp) ts -= 600;
    const std::string t = deviation.timestamp.value_or(std::to_string(ts));
    const std::string nonce = RandomText(32);
    std::string signed_text = AnswerMessage(t, nonce, body);
    if (fault == Fault::kBadSignature) signed_text += "tampered";
    std::string sig = pay::RsaSha256SignBase64(p.key.get(), signed_text).value();
    if (fault == Fault::kSignTestProbe) sig = "WECHATPAY/SIGNTEST/" + sig;
    const std::string serial = fault == Fault::kUnknownSerial ? std::string("0000DEADBEEF0000") : p.serial;
    GatewayHeaders h{{"Wechatpay-Timestamp", t}, {"Wechatpay-Nonce", nonce}, {"Wechatpay-Signature", sig},
                     {"Wechatpay-Serial", serial}};
    if (deviation.signature_type) h.emplace_back("Wechatpay-Signature-Type", *deviation.signature_type);
    return h;
  }

  // base64(AES-256-GCM(text) || tag) and its nonce, honouring the deviation. Caller holds mu.
  std::pair<std::string, std::string> Seal(std::string_view key, std::string_view aad, std::string_view text) const {
    const std::string nonce = RandomText(deviation.nonce_size);
    return {pay::Base64Encode(pay::Aes256GcmEncrypt(key, nonce, aad, text).value()), nonce};
  }

  // Empty when the request is properly signed by the merchant; else the reason.
  std::string CheckSignature(const GatewayRequest& req) const {
    if (!config.public_key_id.empty() && req.Header("Wechatpay-Serial") != config.public_key_id) {
      return "Wechatpay-Serial \"" + req.Header("Wechatpay-Serial") + "\" is not the WeChat Pay public key id";
    }
    auto f = ParseAuthorization(req.Header("Authorization"));
    for (const char* k : {"mchid", "nonce_str", "signature", "timestamp", "serial_no"})
      if (!f.contains(k)) return std::string("Authorization without ") + k;
    if (f["mchid"] != config.mch_id) return "mchid " + f["mchid"] + " in Authorization is not the merchant";
    if (f["serial_no"] != config.merchant_serial) return "unknown merchant certificate serial " + f["serial_no"];
    int64_t ts = 0;
    auto r = std::from_chars(f["timestamp"].data(), f["timestamp"].data() + f["timestamp"].size(), ts);
    if (r.ec != std::errc() || std::abs(UnixNow() - ts) > 300) return "timestamp out of range";
    auto ok = pay::RsaSha256VerifyBase64(merchant_key.get(), RequestMessage(req, f["timestamp"], f["nonce_str"]),
                                         f["signature"]);
    if (!ok) return "signature does not verify";
    return {};
  }

  Answer Certificates() {
    ++downloads;
    if (!config.public_key_id.empty() && !config.serve_certificates) {
      return {404, Error("RESOURCE_NOT_EXISTS", "商户已切换为微信支付公钥，无可用的平台证书")};
    }
    json::array data;
    for (const auto& p : platforms) {
      if (!p.served) continue;
      auto [ciphertext, nonce] = Seal(config.api_v3_key, "certificate", p.cert_pem);
      json::object enc;
      enc["algorithm"] = deviation.algorithm;
      enc["nonce"] = nonce;
      enc["associated_data"] = "certificate";
      enc["ciphertext"] = ciphertext;
      json::object item;
      item["serial_no"] = p.serial;
      item["effective_time"] = deviation.effective_time.value_or(Rfc3339Cst(p.effective));
      item["expire_time"] = deviation.expire_time.value_or(Rfc3339Cst(p.effective + std::chrono::hours(24 * 365 * 5)));
      item["encrypt_certificate"] = std::move(enc);
      data.push_back(std::move(item));
    }
    json::object o;
    o["data"] = std::move(data);
    return {200, json::serialize(o)};
  }

  static std::optional<Answer> Require(const json::value& doc, std::initializer_list<std::string_view> paths) {
    for (auto path : paths) {
      const json::value* v = At(doc, path);
      const std::string name(path.substr(path.rfind('/') + 1));
      if (!Present(v)) {
        return Answer{400, Error("PARAM_ERROR", "输入源“/body/" + std::string(path) + "”映射到字段“" + name +
                                                     "”必填性规则校验失败，此字段为必填项")};
      }
      // Amounts are whole fen: 12.5 or 1250.0 is refused, not rounded.
      if ((path == "amount/total" || path == "amount/refund") && !v->is_int64() && !v->is_uint64()) {
        return Answer{400, Error("PARAM_ERROR", "输入源“/body/" + std::string(path) + "”映射到字段“" + name +
                                                     "”类型规则校验失败，此字段应为整数")};
      }
    }
    return std::nullopt;
  }

  std::optional<Answer> RequireMerchant(const json::value& doc, std::string_view key) const {
    const json::value* v = At(doc, key);
    if (v == nullptr || !v->is_string() || v->as_string() != config.mch_id) {
      return Answer{400, Error("INVALID_REQUEST", std::string(key) + "与发起调用的商户号不一致")};
    }
    return std::nullopt;
  }

  // The answer to a JSAPI, App or direct H5 order whose fields were checked.
  static Answer Opened(std::string_view path, const json::value& doc) {
    const std::string no(At(doc, "out_trade_no")->as_string());
    json::object o;
    if (path.ends_with("/h5")) {
      if (auto bad = Require(doc, {"scene_info/payer_client_ip", "scene_info/h5_info/type"})) return *bad;
      o["h5_url"] = H5Url(no);
    } else {
      o["prepay_id"] = PrepayId(no);
    }
    return {200, json::serialize(o)};
  }

  Answer Route(const GatewayRequest& req, const json::value& doc) {
    const std::string path = req.Path();
    const bool post = req.method == "POST";
    if (post && !req.body.empty() && doc.is_null()) return {400, Error("PARAM_ERROR", "请求体不是合法的JSON")};

    if (req.method == "GET" && path == "/v3/certificates") return Certificates();

    if (post && path == "/v3/pay/transactions/native") {
      if (auto bad = RequireMerchant(doc, "mchid")) return *bad;
      if (auto bad = Require(doc, {"appid", "description", "out_trade_no", "notify_url", "amount/total"})) return *bad;
      json::object o;
      o["code_url"] = "weixin://wxpay/bizpayurl?pr=" + std::string(At(doc, "out_trade_no")->as_string());
      return {200, json::serialize(o)};
    }
    if (post && (path == "/v3/pay/transactions/jsapi" || path == "/v3/pay/transactions/app" ||
                 path == "/v3/pay/transactions/h5")) {
      if (auto bad = RequireMerchant(doc, "mchid")) return *bad;
      if (auto bad = Require(doc, {"appid", "description", "out_trade_no", "notify_url", "amount/total"})) return *bad;
      if (path.ends_with("/jsapi")) {
        if (auto bad = Require(doc, {"payer/openid"})) return *bad;
      }
      return Opened(path, doc);
    }
    if (post && (path == "/v3/pay/partner/transactions/jsapi" || path == "/v3/pay/partner/transactions/app")) {
      if (auto bad = RequireMerchant(doc, "sp_mchid")) return *bad;
      if (auto bad = Require(doc, {"sp_appid", "sub_mchid", "description", "out_trade_no", "notify_url",
                                   "amount/total"})) {
        return *bad;
      }
      if (path.ends_with("/jsapi")) {
        const bool sp = Present(At(doc, "payer/sp_openid"));
        const bool sub = Present(At(doc, "payer/sub_openid"));
        if (sp == sub) return {400, Error("PARAM_ERROR", "sp_openid和sub_openid必须且只能传其一")};
        // An openid under the sub-merchant's app names that app.
        if (sub && !Present(At(doc, "sub_appid"))) return {400, Error("PARAM_ERROR", "传sub_openid时sub_appid必填")};
      }
      return Opened(path, doc);
    }
    if (post && (path == "/v3/pay/partner/transactions/native" || path == "/v3/pay/partner/transactions/h5")) {
      const bool h5 = path.ends_with("/h5");
      if (auto bad = RequireMerchant(doc, "sp_mchid")) return *bad;
      if (auto bad = Require(doc, {"sp_appid", "sub_mchid", "description", "out_trade_no", "notify_url",
                                   "amount/total"})) {
        return *bad;
      }
      if (h5) {
        if (auto bad = Require(doc, {"scene_info/payer_client_ip", "scene_info/h5_info/type"})) return *bad;
      }
      const std::string no(At(doc, "out_trade_no")->as_string());
      json::object o;
      if (h5) {
        o["h5_url"] = H5Url(no);
      } else {
        o["code_url"] = "weixin://wxpay/bizpayurl?pr=" + no;
      }
      return {200, json::serialize(o)};
    }
    constexpr std::string_view kClose = "/v3/pay/transactions/out-trade-no/";
    constexpr std::string_view kPartnerClose = "/v3/pay/partner/transactions/out-trade-no/";
    const bool partner = path.starts_with(kPartnerClose);
    if (post && path.ends_with("/close") && (path.starts_with(kClose) || partner)) {
      if (!partner) {
        if (auto bad = RequireMerchant(doc, "mchid")) return *bad;
      } else {
        if (auto bad = RequireMerchant(doc, "sp_mchid")) return *bad;
        if (auto bad = Require(doc, {"sub_mchid"})) return *bad;
      }
      const std::string_view rest = std::string_view(path).substr((partner ? kPartnerClose : kClose).size());
      auto it = trades.find(PercentDecode(rest.substr(0, rest.size() - std::string_view("/close").size())));
      if (it != trades.end()) {
        if (it->second == GatewayTrade::kNotFound) return {404, Error("ORDER_NOT_EXIST", "订单不存在")};
        if (it->second == GatewayTrade::kPaidAtClose) it->second = GatewayTrade::kPaid;
        if (it->second == GatewayTrade::kPaid) return {400, Error("ORDERPAID", "订单已支付")};
        it->second = GatewayTrade::kClosed;
      }
      return {204, ""};
    }
    if (req.method == "GET" && (path.starts_with(kClose) || partner)) {
      // The query names the merchant in the query string, as the body of a close does.
      auto param = [&](std::string_view name) -> std::optional<std::string> {
        const std::string query = "&" + req.Query();
        const std::string key = "&" + std::string(name) + "=";
        const auto at = query.find(key);
        if (at == std::string::npos) return std::nullopt;
        const auto from = at + key.size();
        return PercentDecode(std::string_view(query).substr(from, query.find('&', from) - from));
      };
      const char* merchant_key = partner ? "sp_mchid" : "mchid";
      if (param(merchant_key) != config.mch_id) {
        return {400, Error("INVALID_REQUEST", std::string(merchant_key) + "与发起调用的商户号不一致")};
      }
      const auto sub_mchid = param("sub_mchid");
      if (partner && !sub_mchid) return {400, Error("PARAM_ERROR", "sub_mchid必填")};
      const std::string no = PercentDecode(std::string_view(path).substr((partner ? kPartnerClose : kClose).size()));
      auto it = trades.find(no);
      if (it == trades.end() || it->second == GatewayTrade::kNotFound) {
        return {404, Error("ORDER_NOT_EXIST", "订单不存在")};
      }
      static constexpr const char* kState[] = {"SUCCESS", "NOTPAY", "CLOSED", "", "NOTPAY"};
      json::object o;
      if (partner) {
        o["sp_mchid"] = config.mch_id;
        o["sub_mchid"] = *sub_mchid;
      } else {
        o["mchid"] = config.mch_id;
      }
      o["out_trade_no"] = no;
      o["trade_state"] = kState[static_cast<int>(it->second)];
      o["trade_state_desc"] = it->second == GatewayTrade::kPaid ? "支付成功" : "";
      if (it->second == GatewayTrade::kPaid) {
        o["transaction_id"] = "4200000000202401010000000001";
        o["success_time"] = Rfc3339Cst(Clock::now());
      }
      // The amount the order was made with (left out for an order the
      // gateway never saw made).
      std::optional<json::value> total;
      for (auto r = received.rbegin(); r != received.rend(); ++r) {
        const json::object* body = r->json.if_object();
        if (r->method != "POST" || body == nullptr || !body->contains("out_trade_no") ||
            !body->at("out_trade_no").is_string() || body->at("out_trade_no").as_string() != no) {
          continue;
        }
        if (const json::value* a = At(r->json, "amount/total"); a != nullptr) {
          total = *a;
          break;
        }
      }
      if (total) o["amount"] = json::object{{"total", *total}, {"currency", "CNY"}};
      return {200, json::serialize(o)};
    }
    if (post && path == "/v3/refund/domestic/refunds") {
      if (!Present(At(doc, "out_trade_no")) && !Present(At(doc, "transaction_id"))) {
        return {400, Error("PARAM_ERROR", "out_trade_no和transaction_id不能同时为空")};
      }
      if (auto bad = Require(doc, {"out_refund_no", "amount/refund", "amount/total", "amount/currency"})) return *bad;
      const std::string no(At(doc, "out_refund_no")->as_string());
      // The same refund number is the same refund.
      if (refunds.contains(no)) return {200, json::serialize(RefundNow(no))};
      json::object o;
      o["refund_id"] = "50000000382019052709732678859";
      o["out_refund_no"] = no;
      o["transaction_id"] = "1217752501201407033233368018";
      o["out_trade_no"] = Present(At(doc, "out_trade_no")) ? *At(doc, "out_trade_no") : json::value("");
      o["channel"] = "ORIGINAL";
      o["user_received_account"] = "招商银行信用卡0403";
      o["create_time"] = Rfc3339Cst(Clock::now());
      o["status"] = "PROCESSING";
      o["amount"] = *At(doc, "amount");
      if (Present(At(doc, "sub_mchid"))) o["sub_mchid"] = *At(doc, "sub_mchid");
      refunds[no] = o;
      Played p;
      p.outcome = refund_outcome;
      if (refund_after) {
        p.ends = Clock::now() + *refund_after;
        p.notify = !refund_withheld && Present(At(doc, "notify_url"));
        if (p.notify) p.notify_url = std::string(At(doc, "notify_url")->as_string());
      }
      played[no] = std::move(p);
      refund_cv.notify_all();
      o.erase("sub_mchid");
      return {200, json::serialize(o)};
    }
    constexpr std::string_view kRefund = "/v3/refund/domestic/refunds/";
    if (req.method == "GET" && path.starts_with(kRefund)) {
      const std::string no = PercentDecode(std::string_view(path).substr(kRefund.size()));
      auto it = refunds.find(no);
      if (it == refunds.end()) return {404, Error("RESOURCE_NOT_EXISTS", "退款单不存在")};
      json::object o = RefundNow(no);
      o.erase("sub_mchid");
      return {200, json::serialize(o)};
    }
    if (auto bill = statements.ServeWechat(req, config.mch_id, config.tls)) return {bill->status, std::move(bill->body)};
    return {404, Error("NOT_FOUND", "无此接口")};
  }

  GatewayResponse Handle(const GatewayRequest& req) {
    std::lock_guard lock(mu);
    GatewayResponse out;
    out.delay = delay;
    Answer a;
    if (std::string why = CheckSignature(req); !why.empty()) {
      ++refused;
      a = {401, Error("SIGN_ERROR", "错误的签名，验签失败: " + why)};
    } else {
      json::value doc;
      if (!req.body.empty()) {
        boost::system::error_code ec;
        doc = json::parse(req.body, ec);
        if (ec) doc = nullptr;
      }
      received.push_back(
          {req.method, req.target, req.body, doc, req.Header("Wechatpay-Serial"), std::chrono::system_clock::now()});
      auto f = fixed.find({req.method, req.Path()});
      a = f != fixed.end() ? f->second : Route(req, doc);
      // An order made is unpaid from now on, for the queries and closes that follow.
      const std::string path = req.Path();
      const auto* no = doc.is_object() ? doc.as_object().if_contains("out_trade_no") : nullptr;
      if (track_created && a.status == 200 && req.method == "POST" && path.starts_with("/v3/pay/") &&
          !path.ends_with("/close") && no != nullptr && no->is_string()) {
        trades.try_emplace(std::string(no->as_string()), GatewayTrade::kUnpaid);
      }
    }
    out.status = a.status;
    out.body = std::move(a.body);
    out.headers = SignHeaders(out.body);
    out.headers.emplace_back("Request-ID", "08F4" + RandomText(20));
    if (!out.body.empty()) out.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    return out;
  }
};

StatementBook& WechatGateway::Statements() { return impl_->statements; }

void WechatGateway::SetTradesOnCreation(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->track_created = on;
}

void WechatGateway::SetTrade(const std::string& out_trade_no, GatewayTrade state) {
  std::lock_guard lock(impl_->mu);
  impl_->trades[out_trade_no] = state;
}

std::optional<GatewayTrade> WechatGateway::Trade(const std::string& out_trade_no) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->trades.find(out_trade_no);
  if (it == impl_->trades.end()) return std::nullopt;
  return it->second;
}

WechatGateway::WechatGateway(WechatGatewayConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  if (impl_->config.pki == nullptr) impl_->config.pki = &TestPki::Shared();
  const auto& pki = *impl_->config.pki;
  if (impl_->config.api_v3_key.size() != 32) throw std::invalid_argument("wechat gateway: api v3 key must be 32 bytes");
  impl_->merchant_key = pay::LoadPublicKeyPem(impl_->config.merchant_public_pem).value();
  const auto now = Clock::now();
  impl_->platforms.push_back({pki.platform_old_serial, pki.platform_old_cert,
                              pay::LoadPrivateKeyPem(pki.platform_old_key.private_pem).value(),
                              now - std::chrono::hours(24 * 30), true});
  impl_->platforms.push_back({pki.platform_serial, pki.platform_cert,
                              pay::LoadPrivateKeyPem(pki.platform_key.private_pem).value(),
                              now - std::chrono::hours(1), true});
  impl_->signer = pki.platform_serial;
  if (!impl_->config.public_key_id.empty()) {
    // Not a certificate: never served by /v3/certificates.
    impl_->platforms.push_back({impl_->config.public_key_id, "",
                                pay::LoadPrivateKeyPem(pki.wechat_public_key.private_pem).value(), now, false});
    impl_->signer = impl_->config.public_key_id;
  }

  std::optional<GatewayTls> tls;
  if (impl_->config.tls) {
    tls = GatewayTls{pki.tls_server_cert, pki.tls_server_key.private_pem};
    auto dir = std::filesystem::temp_directory_path() / UniqueName("wechat-gateway");
    std::filesystem::create_directories(dir);
    impl_->ca_file = (dir / "ca.pem").string();
    std::ofstream(impl_->ca_file) << pki.tls_ca_cert;
  }
  Impl* impl = impl_.get();
  http_ = std::make_unique<GatewayHttp>([impl](const GatewayRequest& r) { return impl->Handle(r); }, tls);
}

WechatGateway::~WechatGateway() {
  notifier_.request_stop();
  {
    // Under the lock: the notifier is either before its check of the stop or waiting.
    std::lock_guard lock(impl_->mu);
    impl_->refund_cv.notify_all();
  }
  if (notifier_.joinable()) notifier_.join();
  http_->Stop();
  if (!impl_->ca_file.empty()) std::filesystem::remove_all(std::filesystem::path(impl_->ca_file).parent_path());
}

void WechatGateway::SetRefundNotifications(std::chrono::milliseconds after, bool withhold) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->refund_after = after;
    impl_->refund_withheld = withhold;
  }
  if (notifier_.joinable()) return;
  // Posts each refund's notification once it is due.
  notifier_ = std::jthread([this](std::stop_token stop) {
    pay::HttpClient http(pay::HttpClientOptions{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000), "", 2});
    std::unique_lock lock(impl_->mu);
    while (!stop.stop_requested()) {
      std::optional<Clock::time_point> next;
      std::string due;
      for (const auto& [no, p] : impl_->played) {
        if (!p.notify || !p.ends) continue;
        if (*p.ends <= Clock::now()) {
          due = no;
          break;
        }
        if (!next || *p.ends < *next) next = p.ends;
      }
      if (due.empty()) {
        // Woken by a new refund or the stop.
        if (next) {
          impl_->refund_cv.wait_until(lock, *next);
        } else {
          impl_->refund_cv.wait(lock);
        }
        continue;
      }
      Impl::Played& p = impl_->played.at(due);
      p.notify = false;
      const std::string resource = impl_->RefundResourceOf(due);
      const std::string event = "REFUND." + p.outcome;
      const std::string url = p.notify_url;
      ++impl_->refund_posted;
      lock.unlock();
      const Notification n = MakeNotification(resource, event);
      pay::HttpRequest req;
      req.method = "POST";
      req.url = url;
      for (const auto& h : n.headers) req.headers.emplace_back(h.first, h.second);
      req.body = n.body;
      (void)http.Do(req);
      lock.lock();
    }
  });
}

void WechatGateway::SetRefundOutcome(std::string status) {
  std::lock_guard lock(impl_->mu);
  impl_->refund_outcome = std::move(status);
}

size_t WechatGateway::RefundNotificationsPosted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refund_posted;
}

std::string WechatGateway::RefundResource(const std::string& out_refund_no) const {
  std::lock_guard lock(impl_->mu);
  return impl_->RefundResourceOf(out_refund_no);
}

std::string WechatGateway::BaseUrl() const { return http_->BaseUrl(); }
const WechatGatewayConfig& WechatGateway::Config() const { return impl_->config; }
std::string WechatGateway::CaFile() const { return impl_->ca_file; }

std::string WechatGateway::SignerSerial() const {
  std::lock_guard lock(impl_->mu);
  return impl_->signer;
}

std::vector<std::string> WechatGateway::ServedSerials() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& p : impl_->platforms)
    if (p.served) out.push_back(p.serial);
  return out;
}

std::string WechatGateway::AddPlatformCertificate() {
  const auto& pki = *impl_->config.pki;
  PemKeyPair key = NewRsaKey();
  int n = 0;
  {
    std::lock_guard lock(impl_->mu);
    n = ++impl_->added;
  }
  CertOptions opts;
  opts.subject = "/C=CN/O=Test Tenpay/CN=Tenpay.com platform " + std::to_string(n);
  opts.serial_decimal = std::to_string(UnixNow()) + std::to_string(1000 + n);
  std::string cert = IssueCertificate(opts, key.public_pem, pki.wechat_ca_cert, pki.wechat_ca_key.private_pem);
  std::string serial = CertificateSerialHex(cert);
  std::lock_guard lock(impl_->mu);
  impl_->platforms.push_back(
      {serial, cert, pay::LoadPrivateKeyPem(key.private_pem).value(), Clock::now() + std::chrono::seconds(n), true});
  return serial;
}

void WechatGateway::SignWith(const std::string& serial) {
  std::lock_guard lock(impl_->mu);
  impl_->Find(serial);
  impl_->signer = serial;
}

void WechatGateway::RetirePlatformCertificate(const std::string& serial) {
  std::lock_guard lock(impl_->mu);
  for (auto& p : impl_->platforms)
    if (p.serial == serial) p.served = false;
}

void WechatGateway::SetFault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->fault = fault;
}

void WechatGateway::SetDeviation(Deviation deviation) {
  std::lock_guard lock(impl_->mu);
  impl_->deviation = std::move(deviation);
}

void WechatGateway::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
}

void WechatGateway::SetAnswer(const std::string& method, const std::string& path, int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->fixed[{method, path}] = {status, std::move(body)};
}

void WechatGateway::SetBusinessError(const std::string& method, const std::string& path, int status,
                                     const std::string& code, const std::string& message) {
  SetAnswer(method, path, status, Error(code, message));
}

void WechatGateway::ClearAnswers() {
  std::lock_guard lock(impl_->mu);
  impl_->fixed.clear();
}

std::vector<WechatGateway::Received> WechatGateway::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

WechatGateway::Received WechatGateway::LastRequest(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  for (auto it = impl_->received.rbegin(); it != impl_->received.rend(); ++it) {
    if (it->target.substr(0, it->target.find('?')) == path) return *it;
  }
  throw std::out_of_range("wechat gateway: no request for " + path);
}

size_t WechatGateway::CertificateDownloads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->downloads;
}

size_t WechatGateway::RefusedSignatures() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refused;
}

WechatGateway::Notification WechatGateway::MakeNotification(std::string_view resource_json,
                                                            std::string_view event_type,
                                                            std::string_view api_v3_key) const {
  const std::string key(api_v3_key.empty() ? std::string_view(impl_->config.api_v3_key) : api_v3_key);
  std::lock_guard lock(impl_->mu);
  auto [ciphertext, nonce] = impl_->Seal(key, "transaction", resource_json);
  json::object resource;
  resource["original_type"] = "transaction";
  resource["algorithm"] = impl_->deviation.algorithm;
  resource["ciphertext"] = ciphertext;
  resource["associated_data"] = "transaction";
  resource["nonce"] = nonce;
  json::object o;
  o["id"] = "EV-2018022511223320873";
  o["create_time"] = Rfc3339Cst(Clock::now());
  o["resource_type"] = "encrypt-resource";
  o["event_type"] = event_type;
  o["summary"] = "支付成功";
  o["resource"] = std::move(resource);
  Notification n;
  n.body = json::serialize(o);
  n.headers = impl_->SignHeaders(n.body);
  n.headers.emplace_back("Content-Type", "application/json");
  return n;
}

std::string WechatGateway::TransactionResource(std::string_view mch_id, std::string_view out_trade_no,
                                               std::string_view trade_state, int64_t total, std::string_view app_id) {
  json::object o;
  o["appid"] = app_id;
  o["mchid"] = mch_id;
  o["out_trade_no"] = out_trade_no;
  o["transaction_id"] = "1217752501201407033233368018";
  o["trade_type"] = "NATIVE";
  o["trade_state"] = trade_state;
  o["trade_state_desc"] = trade_state == "SUCCESS" ? "支付成功" : "未支付";
  o["bank_type"] = "CMC";
  o["attach"] = "";
  o["success_time"] = Rfc3339Cst(Clock::now());
  o["payer"] = json::object{{"openid", "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o"}};
  o["amount"] = json::object{{"total", total}, {"payer_total", total}, {"currency", "CNY"}, {"payer_currency", "CNY"}};
  return json::serialize(o);
}

}  // namespace paysvc::testing
