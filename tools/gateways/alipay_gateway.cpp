#include "tools/gateways/alipay_gateway.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "pay/alipay/sign.hpp"
#include "pay/crypto.hpp"
#include "pay/http_client.hpp"
#include "utils/json.hpp"
#include "tools/gateways/command.hpp"

namespace paysvc::testing {
namespace {

std::string TempFile(const std::string& content) {
  auto path = std::filesystem::temp_directory_path() / UniqueName("alipay-gw");
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

std::string Chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Long division of a hex text by ten, for the serial in decimal.
std::string HexToDecimal(std::string hex) {
  std::vector<int> digits;
  for (char c : hex) digits.push_back(std::stoi(std::string(1, c), nullptr, 16));
  std::string dec;
  while (!digits.empty()) {
    std::vector<int> next;
    int rem = 0;
    for (int d : digits) {
      int cur = rem * 16 + d;
      if (!next.empty() || cur / 10 != 0) next.push_back(cur / 10);
      rem = cur % 10;
    }
    dec.insert(dec.begin(), static_cast<char>('0' + rem));
    digits = std::move(next);
  }
  return dec.empty() ? "0" : dec;
}

std::vector<std::string> SplitPem(const std::string& bundle) {
  std::vector<std::string> out;
  size_t pos = 0;
  const std::string end_marker = "-----END CERTIFICATE-----";
  while (true) {
    size_t b = bundle.find("-----BEGIN CERTIFICATE-----", pos);
    if (b == std::string::npos) break;
    size_t e = bundle.find(end_marker, b);
    out.push_back(bundle.substr(b, e + end_marker.size() - b) + "\n");
    pos = e + end_marker.size();
  }
  return out;
}

// The form of the gateway's own reading, kept apart from the client's encoder.
std::map<std::string, std::string> ParseFormIndependently(const std::string& body) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  std::string_view rest = body;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = part.find('=');
    out[decode(part.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(part.substr(eq + 1));
  }
  return out;
}

std::string ResponseKeyOf(std::string method) {
  for (char& c : method) {
    if (c == '.') c = '_';
  }
  return method + "_response";
}

std::string Text(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return {};
  if (it->value().is_string()) return std::string(it->value().get_string());
  // Boost.JSON would write 19.99 as 1.999E1.
  if (it->value().is_double()) return utils::FormatJsonNumber(it->value().get_double());
  return boost::json::serialize(it->value());
}

}  // namespace

std::string OpensslCertSn(const std::string& cert_pem) {
  std::string cert = TempFile(cert_pem);
  std::string issuer = Chomp(RunCommand("openssl x509 -in '" + cert + "' -noout -issuer -nameopt RFC2253,-esc_msb"));
  std::string serial = Chomp(RunCommand("openssl x509 -in '" + cert + "' -noout -serial"));
  if (!issuer.starts_with("issuer=") || !serial.starts_with("serial=")) throw std::runtime_error("openssl x509: " + issuer);
  std::string joined = issuer.substr(7) + HexToDecimal(serial.substr(7));
  std::string data = TempFile(joined);
  std::string md5 = RunCommand("openssl dgst -md5 -r '" + data + "'");
  std::filesystem::remove(cert);
  std::filesystem::remove(data);
  return md5.substr(0, 32);
}

AlipayGateway::AlipayGateway(const TestPki& pki, std::optional<GatewayTls> tls, Mode mode) : pki_(pki), mode_(mode) {
  app_cert_sn_ = OpensslCertSn(pki.app_cert);
  alipay_cert_sn_ = OpensslCertSn(pki.alipay_cert);
  for (const auto& cert : SplitPem(pki.alipay_root_bundle)) {
    std::string file = TempFile(cert);
    std::string text = RunCommand("openssl x509 -in '" + file + "' -noout -text");
    std::filesystem::remove(file);
    auto at = text.find("Signature Algorithm:");
    std::string alg = text.substr(at, text.find('\n', at) - at);
    if (alg.find("RSA") == std::string::npos && alg.find("rsa") == std::string::npos) continue;
    if (!root_cert_sn_.empty()) root_cert_sn_ += '_';
    root_cert_sn_ += OpensslCertSn(cert);
  }
  http_ = std::make_unique<GatewayHttp>([this](const GatewayRequest& r) { return Handle(r); }, std::move(tls));
}

AlipayGateway::~AlipayGateway() { http_->Stop(); }

std::string AlipayGateway::Url() const { return http_->BaseUrl() + "/gateway.do"; }

void AlipayGateway::SetBusinessError(std::string code, std::string msg, std::string sub_code, std::string sub_msg) {
  std::lock_guard lock(mu_);
  biz_error_ = std::array<std::string, 4>{std::move(code), std::move(msg), std::move(sub_code), std::move(sub_msg)};
}
void AlipayGateway::SetHttpError(int status, std::string body) {
  std::lock_guard lock(mu_);
  http_error_ = std::make_pair(status, std::move(body));
}
void AlipayGateway::SetBadSignature(bool on) {
  std::lock_guard lock(mu_);
  bad_signature_ = on;
}
void AlipayGateway::SetRefundsPending(bool on) {
  std::lock_guard lock(mu_);
  refunds_pending_ = on;
}

void AlipayGateway::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}
void AlipayGateway::SetRawMember(const std::string& method, std::string member_json) {
  std::lock_guard lock(mu_);
  if (member_json.empty()) {
    raw_members_.erase(method);
    return;
  }
  raw_members_[method] = std::move(member_json);
}
void AlipayGateway::SetRawBody(std::string body) {
  std::lock_guard lock(mu_);
  raw_body_ = std::move(body);
}
void AlipayGateway::Reset() {
  std::lock_guard lock(mu_);
  biz_error_.reset();
  http_error_.reset();
  bad_signature_ = false;
  delay_ = {};
  raw_members_.clear();
  raw_body_.reset();
}

std::vector<AlipayGateway::Received> AlipayGateway::Requests() const {
  std::lock_guard lock(mu_);
  return received_;
}
AlipayGateway::Received AlipayGateway::Last() const {
  std::lock_guard lock(mu_);
  if (received_.empty()) throw std::runtime_error("the Alipay gateway received nothing");
  return received_.back();
}
size_t AlipayGateway::RequestCount() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

std::map<std::string, std::string> AlipayGateway::SignNotification(std::map<std::string, std::string> params) const {
  params.erase("sign");
  params.erase("sign_type");
  // Alipay's published check of notifications keeps empty values as "name=".
  std::string content;
  for (const auto& [k, v] : params) content += (content.empty() ? "" : "&") + k + "=" + v;
  auto key = pay::LoadPrivateKeyPem(pki_.alipay_key.private_pem).value();
  params["sign"] = pay::RsaSha256SignBase64(key.get(), content).value();
  params["sign_type"] = "RSA2";
  return params;
}

std::string AlipayGateway::MakeNotification(const std::map<std::string, std::string>& params) const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string body;
  for (const auto& [k, v] : SignNotification(params)) body += (body.empty() ? "" : "&") + escape(k) + "=" + escape(v);
  return body;
}

std::string AlipayGateway::SignedBody(const std::string& method, const std::string& member) const {
  auto key = pay::LoadPrivateKeyPem(pki_.alipay_key.private_pem).value();
  // A bad signature is a real signature over other bytes.
  std::string signed_text = bad_signature_ ? member + " " : member;
  std::string sign = pay::RsaSha256SignBase64(key.get(), signed_text).value();
  const std::string cert_sn =
      mode_ == Mode::kCertificate ? ",\"alipay_cert_sn\":\"" + alipay_cert_sn_ + "\"" : std::string();
  return "{\"" + ResponseKeyOf(method) + "\":" + member + cert_sn + ",\"sign\":\"" + sign + "\"}";
}

void AlipayGateway::SetTradesOnCreation(bool on) {
  std::lock_guard lock(mu_);
  track_created_ = on;
}

void AlipayGateway::SetTrade(const std::string& out_trade_no, GatewayTrade state) {
  std::lock_guard lock(mu_);
  trades_[out_trade_no] = state;
}

std::optional<GatewayTrade> AlipayGateway::Trade(const std::string& out_trade_no) const {
  std::lock_guard lock(mu_);
  auto it = trades_.find(out_trade_no);
  if (it == trades_.end()) return std::nullopt;
  return it->second;
}

namespace {

// The methods whose payment the payer's device brings to Alipay, and the
// product code each must carry.
const std::map<std::string, std::string>& DeviceMethods() {
  static const std::map<std::string, std::string> kCodes = {{"alipay.trade.app.pay", "QUICK_MSECURITY_PAY"},
                                                           {"alipay.trade.wap.pay", "QUICK_WAP_WAY"},
                                                           {"alipay.trade.page.pay", "FAST_INSTANT_TRADE_PAY"}};
  return kCodes;
}

struct Refusal {
  std::string code, msg, sub_code, sub_msg;
};

Refusal InvalidArguments(std::string sub_code, std::string sub_msg) {
  return {"40002", "Invalid Arguments", std::move(sub_code), std::move(sub_msg)};
}

// Why Alipay would refuse a device payment's business content.
std::optional<Refusal> DeviceRefusal(const std::string& method, const boost::json::object& biz) {
  for (const char* key : {"out_trade_no", "total_amount", "subject"}) {
    if (Text(biz, key).empty()) return InvalidArguments("isv.missing-required-arguments", std::string("缺少必选参数") + key);
  }
  if (Text(biz, "product_code") != DeviceMethods().at(method)) {
    return Refusal{"40004", "Business Failed", "ACQ.INVALID_PARAMETER", "product_code 与接口不匹配"};
  }
  double total = 0;
  try {
    total = std::stod(Text(biz, "total_amount"));
  } catch (const std::exception&) {
  }
  if (!(total >= 0.01 && total <= 100000000)) {
    return Refusal{"40004", "Business Failed", "ACQ.INVALID_PARAMETER", "total_amount 金额无效"};
  }
  return std::nullopt;
}

// The QR code of the n-th request the gateway took.
std::string QrCode(size_t n, const std::string& out_trade_no) {
  return "https://qr.alipay.com/bax0" + std::to_string(n) + "_" + out_trade_no;
}

std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Only a web address goes into the link: a javascript: or data: one would run on the page.
std::string BackLink(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return {};
  return "<p><a id=\"back\" href=\"" + HtmlEscape(url) + "\">back to the shop</a></p>";
}

std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) + "</title></head><body>" +
         body + "</body></html>";
}

}  // namespace

std::optional<std::pair<std::string, std::string>> AlipayGateway::PublicRefusal(const Received& in) const {
  auto param = [&](const char* k) {
    auto it = in.params.find(k);
    return it == in.params.end() ? std::string() : it->second;
  };
  if (!in.signature_ok) return std::make_pair("isv.invalid-signature", "验签出错");
  // An application in public-key mode has no certificates, so no SN fits it.
  const bool certs = mode_ == Mode::kCertificate;
  if (param("app_cert_sn") != (certs ? app_cert_sn_ : "")) {
    return std::make_pair("isv.invalid-app-cert-sn", "应用公钥证书序列号不匹配");
  }
  if (param("alipay_root_cert_sn") != (certs ? root_cert_sn_ : "")) {
    return std::make_pair("isv.invalid-root-cert-sn", "支付宝根证书序列号不匹配");
  }
  if (DeviceMethods().contains(param("method")) && param("sign_type") != "RSA2") {
    return std::make_pair("isv.invalid-signature-type", "签名类型错误");
  }
  return std::nullopt;
}

namespace {
// "12.5", "12.50" or "12" as fen, and back as "12.50".
int64_t GatewayYuanFen(const std::string& yuan) {
  const auto dot = yuan.find('.');
  int64_t fen = std::atoll(yuan.substr(0, dot).c_str()) * 100;
  if (dot != std::string::npos) {
    std::string cents = yuan.substr(dot + 1, 2);
    while (cents.size() < 2) cents += '0';
    fen += std::atoll(cents.c_str());
  }
  return fen;
}
std::string GatewayFenYuan(int64_t fen) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(fen / 100), static_cast<long long>(fen % 100));
  return buf;
}
}  // namespace

void AlipayGateway::SetCashierAction(CashierAction action) {
  std::lock_guard lock(mu_);
  cashier_action_ = std::move(action);
}

// The cashier page's buttons post here: the action's outcome, and the way back.
GatewayResponse AlipayGateway::Cashier(const GatewayRequest& req) {
  auto form = ParseFormIndependently(req.body);
  CashierAction action;
  {
    std::lock_guard lock(mu_);
    action = cashier_action_;
  }
  const std::string& verb = form["action"];
  if (!action || (verb != "pay" && verb != "cancel")) return {404, {}, "not found", {}};
  const auto [ok, text] = action(form["out_trade_no"], verb);
  std::string body = "<h1>" + std::string(ok ? (verb == "pay" ? "支付成功" : "已取消") : "失败") +
                     "</h1><p id=\"result\">" + HtmlEscape(text) + "</p>";
  if (!form["return_url"].empty()) body += BackLink(form["return_url"]);
  return {ok ? 200 : 409, {{"Content-Type", "text/html;charset=utf-8"}}, Page("支付宝 - 收银台", body), {}};
}

GatewayResponse AlipayGateway::Handle(const GatewayRequest& req) {
  if (req.method == "POST" && req.Path() == "/cashier") return Cashier(req);
  if (req.Path() == StatementBook::kAlipayDownloadPath) {
    auto file = statements_.ServeAlipayDownload(req);
    return {file.status, {{"Content-Type", "application/oct-stream"}}, std::move(file.body), {}};
  }
  const bool browser = req.method == "GET";
  if (req.Path() != "/gateway.do" || (req.method != "POST" && !browser)) return {404, {}, "not found", {}};
  Received in;
  in.at = std::chrono::system_clock::now();
  in.params = ParseFormIndependently(browser ? req.Query() : req.body);
  in.content_type = req.Header("Content-Type");
  in.http_method = req.method;
  {
    boost::system::error_code ec;
    auto biz = boost::json::parse(in.params["biz_content"], ec);
    if (!ec && biz.is_object()) in.biz = biz.as_object();
  }
  std::string content;
  for (const auto& [k, v] : in.params) {
    if (k == "sign" || v.empty()) continue;
    content += (content.empty() ? "" : "&") + k + "=" + v;
  }
  auto app_key = pay::LoadPublicKeyPem(pki_.app_cert).value();
  in.signature_ok = static_cast<bool>(pay::RsaSha256VerifyBase64(app_key.get(), content, in.params["sign"]));
  const std::string method = in.params["method"];

  std::optional<Refusal> refusal;
  if (auto r = PublicRefusal(in)) refusal = InvalidArguments(r->first, r->second);
  const bool device = DeviceMethods().contains(method);
  // A browser brings only the web payments; an app posts its order string.
  const bool app = method == "alipay.trade.app.pay";
  if (!refusal && ((browser && (!device || app)) || (!browser && device && !app))) {
    refusal = InvalidArguments("isv.invalid-method", "不存在的方法名");
  }
  if (!refusal && device) refusal = DeviceRefusal(method, in.biz);
  if (refusal) in.refusal = refusal->sub_code;

  std::lock_guard lock(mu_);
  received_.push_back(in);
  if (track_created_ && !refusal && in.signature_ok && !biz_error_ && !http_error_ &&
      (device || method == "alipay.trade.precreate")) {
    trades_.try_emplace(Text(in.biz, "out_trade_no"), GatewayTrade::kUnpaid);
  }
  GatewayResponse out;
  if (browser) {
    // Alipay shows its error page with the code, or the cashier of the trade.
    out.headers = {{"Content-Type", "text/html;charset=utf-8"}};
    if (refusal) {
      out.body = Page("支付宝 - 错误", "<h1>错误代码 " + HtmlEscape(refusal->sub_code) + "</h1><p>" +
                                         HtmlEscape(refusal->sub_msg) + "</p>");
    } else {
      const std::string no = Text(in.biz, "out_trade_no");
      const std::string back = in.params["return_url"];
      std::string body = "<h1>收银台</h1><p id=\"out_trade_no\">" + HtmlEscape(no) + "</p><p id=\"total_amount\">" +
                         HtmlEscape(Text(in.biz, "total_amount")) + "</p>";
      if (cashier_action_) {
        for (const auto& [verb, label] : {std::pair{"pay", "pay"}, {"cancel", "cancel"}}) {
          body += std::string("<form method=\"post\" action=\"/cashier\">") +
                  "<input type=\"hidden\" name=\"out_trade_no\" value=\"" + HtmlEscape(no) + "\">" +
                  "<input type=\"hidden\" name=\"return_url\" value=\"" + HtmlEscape(back) + "\">" +
                  "<button name=\"action\" value=\"" + verb + "\">" + label + "</button></form>";
        }
      }
      if (!back.empty()) body += BackLink(back);
      out.body = Page("支付宝 - 网上支付 安全快速！", body);
    }
    return out;
  }
  out.delay = delay_;
  out.headers = {{"Content-Type", "text/html;charset=utf-8"}};
  if (http_error_) {
    out.status = http_error_->first;
    out.body = http_error_->second;
    return out;
  }
  if (raw_body_) {
    out.body = *raw_body_;
    return out;
  }
  if (refusal) {
    boost::json::object m{
        {"code", refusal->code}, {"msg", refusal->msg}, {"sub_code", refusal->sub_code}, {"sub_msg", refusal->sub_msg}};
    out.body = SignedBody(method, boost::json::serialize(m));
    return out;
  }
  if (biz_error_) {
    received_.back().refusal = (*biz_error_)[2];
    boost::json::object m{{"code", (*biz_error_)[0]}, {"msg", (*biz_error_)[1]}, {"sub_code", (*biz_error_)[2]},
                          {"sub_msg", (*biz_error_)[3]}};
    out.body = SignedBody(method, boost::json::serialize(m));
    return out;
  }
  if (auto it = raw_members_.find(method); it != raw_members_.end()) {
    out.body = SignedBody(method, it->second);
    return out;
  }
  boost::json::object m{{"code", "10000"}, {"msg", "Success"}};
  const std::string out_trade_no = Text(in.biz, "out_trade_no");
  auto trade = trades_.find(out_trade_no);
  auto business_failed = [&](const char* sub_code, const char* sub_msg) {
    boost::json::object e{{"code", "40004"}, {"msg", "Business Failed"}, {"sub_code", sub_code}, {"sub_msg", sub_msg}};
    out.body = SignedBody(method, boost::json::serialize(e));
    return out;
  };
  if (method == "alipay.trade.query") {
    if (trade == trades_.end() || trade->second == GatewayTrade::kNotFound) {
      return business_failed("ACQ.TRADE_NOT_EXIST", "交易不存在");
    }
    static constexpr const char* kStatus[] = {"TRADE_SUCCESS", "WAIT_BUYER_PAY", "TRADE_CLOSED", "", "WAIT_BUYER_PAY"};
    m["trade_no"] = "2024010122001400000000000001";
    m["out_trade_no"] = out_trade_no;
    m["buyer_logon_id"] = "159****5620";
    m["trade_status"] = kStatus[static_cast<int>(trade->second)];
    // The amount the trade was made with, as a query at Alipay answers it
    // (left out for a trade the gateway never saw made).
    std::optional<std::string> total;
    for (auto r = received_.rbegin(); r != received_.rend(); ++r) {
      auto method_of = r->params.find("method");
      if (method_of == r->params.end() || method_of->second == "alipay.trade.query" ||
          method_of->second == "alipay.trade.close" || Text(r->biz, "out_trade_no") != out_trade_no ||
          !r->biz.contains("total_amount")) {
        continue;
      }
      total = Text(r->biz, "total_amount");
      break;
    }
    if (total) m["total_amount"] = *total;
    out.body = SignedBody(method, boost::json::serialize(m));
    return out;
  }
  if (method == "alipay.trade.close" && trade != trades_.end()) {
    if (trade->second == GatewayTrade::kNotFound) return business_failed("ACQ.TRADE_NOT_EXIST", "交易不存在");
    if (trade->second == GatewayTrade::kPaidAtClose) trade->second = GatewayTrade::kPaid;
    if (trade->second != GatewayTrade::kUnpaid) return business_failed("ACQ.TRADE_STATUS_ERROR", "交易状态不合法");
    trade->second = GatewayTrade::kClosed;
  }
  if (method == "alipay.trade.precreate") {
    m["out_trade_no"] = out_trade_no;
    m["qr_code"] = QrCode(received_.size(), out_trade_no);
  } else if (method == "alipay.trade.app.pay") {
    // What the app SDK hands the app once the order is taken.
    m["app_id"] = in.params["app_id"];
    m["auth_app_id"] = in.params["app_id"];
    m["charset"] = in.params["charset"];
    m["timestamp"] = in.params["timestamp"];
    m["out_trade_no"] = out_trade_no;
    m["total_amount"] = Text(in.biz, "total_amount");
    m["trade_no"] = "2024010122001400000000000001";
    m["seller_id"] = in.biz.contains("seller_id") ? Text(in.biz, "seller_id") : std::string("2088000000000001");
  } else if (method == "alipay.trade.close") {
    m["trade_no"] = "2024010122001400000000000001";
    m["out_trade_no"] = out_trade_no;
  } else if (method == "alipay.trade.refund") {
    // Partial refunds add up per trade; a request number asked again is the
    // same refund (no money moves: fund_change "N"), as Alipay does.
    const std::string request_no = Text(in.biz, "out_request_no");
    const std::string amount = Text(in.biz, "refund_amount");
    bool repeat = false;
    if (!request_no.empty()) {
      auto [it, fresh] = refunds_.try_emplace(request_no, out_trade_no, amount);
      repeat = !fresh;
      if (fresh) refunded_fen_[out_trade_no] += GatewayYuanFen(amount);
    }
    m["trade_no"] = "2024010122001400000000000001";
    m["out_trade_no"] = out_trade_no;
    m["buyer_logon_id"] = "159****5620";
    m["fund_change"] = repeat || refunds_pending_ ? "N" : "Y";
    m["refund_fee"] = request_no.empty() ? amount : GatewayFenYuan(refunded_fen_[out_trade_no]);
  } else if (method == "alipay.data.dataservice.bill.downloadurl.query") {
    if (statements_.TakeBusy()) {
      boost::json::object e{{"code", "20000"}, {"msg", "Service Currently Unavailable"},
                            {"sub_code", "isp.unknow-error"}, {"sub_msg", "系统繁忙"}};
      out.body = SignedBody(method, boost::json::serialize(e));
      return out;
    }
    auto [url, refusal] = statements_.AlipayUrl(req, in.params["app_auth_token"], Text(in.biz, "bill_type"),
                                                Text(in.biz, "bill_date"));
    if (url.empty()) {
      boost::json::object e{{"code", "40004"}, {"msg", "Business Failed"}, {"sub_code", refusal.first},
                            {"sub_msg", refusal.second}};
      out.body = SignedBody(method, boost::json::serialize(e));
      return out;
    }
    m["bill_download_url"] = url;
  } else if (method == "alipay.trade.fastpay.refund.query") {
    const std::string request_no = Text(in.biz, "out_request_no");
    auto known = refunds_.find(request_no);
    m["trade_no"] = "2024010122001400000000000001";
    m["out_trade_no"] = out_trade_no;
    m["out_request_no"] = request_no;
    m["refund_amount"] = known != refunds_.end() ? known->second.second : std::string("0.01");
    m["total_amount"] = "0.01";
    m["refund_status"] = "REFUND_SUCCESS";
  } else {
    boost::json::object e{{"code", "40002"}, {"msg", "Invalid Arguments"}, {"sub_code", "isv.invalid-method"},
                          {"sub_msg", "不存在的方法名"}};
    out.body = "{\"error_response\":" + boost::json::serialize(e) + "}";
    return out;
  }
  out.body = SignedBody(method, boost::json::serialize(m));
  return out;
}

std::vector<AlipayGateway::TakenTrade> AlipayGateway::Taken() const {
  std::lock_guard lock(mu_);
  std::vector<TakenTrade> out;
  for (size_t i = 0; i < received_.size(); ++i) {
    const Received& r = received_[i];
    auto param = [&](const char* k) {
      auto it = r.params.find(k);
      return it == r.params.end() ? std::string() : it->second;
    };
    const std::string method = param("method");
    if (!r.refusal.empty() || !r.signature_ok || (method != "alipay.trade.precreate" && !DeviceMethods().contains(method))) {
      continue;
    }
    const std::string no = Text(r.biz, "out_trade_no");
    out.push_back({method, param("app_id"), no, Text(r.biz, "subject"), Text(r.biz, "total_amount"),
                   param("notify_url"), method == "alipay.trade.precreate" ? QrCode(i + 1, no) : std::string(),
                   Text(r.biz, "seller_id"), r.at});
  }
  return out;
}

std::map<std::string, std::string> AlipayGateway::TradeNotice(const TakenTrade& t, const std::string& action,
                                                              const std::string& trade_no) {
  const std::string now = pay::alipay::ShanghaiTimestamp();
  std::map<std::string, std::string> params = {
      {"notify_time", now},
      {"notify_type", "trade_status_sync"},
      {"notify_id", pay::HexLower(pay::RandomBytes(16))},
      {"charset", "utf-8"},
      {"version", "1.0"},
      {"app_id", t.app_id},
      {"trade_no", trade_no},
      {"out_trade_no", t.out_trade_no},
      {"subject", t.subject},
      {"total_amount", t.total_amount},
      {"gmt_create", now},
  };
  if (action == "pay") {
    params["trade_status"] = "TRADE_SUCCESS";
    params["receipt_amount"] = t.total_amount;
    params["buyer_pay_amount"] = t.total_amount;
    params["gmt_payment"] = now;
  } else if (action == "close") {
    params["trade_status"] = "TRADE_CLOSED";
    params["gmt_close"] = now;
  } else if (action == "refund") {
    // A full refund closes the trade.
    params["trade_status"] = "TRADE_CLOSED";
    params["refund_fee"] = t.total_amount;
    params["out_biz_no"] = t.out_trade_no + "_refund";
    params["gmt_refund"] = now;
  } else {
    throw std::invalid_argument("no Alipay notification for the action " + action);
  }
  return params;
}

std::string AlipayGateway::Notify(const std::string& out_trade_no, const std::string& action) const {
  const auto taken = Taken();
  auto it = std::find_if(taken.rbegin(), taken.rend(), [&](const TakenTrade& t) { return t.out_trade_no == out_trade_no; });
  if (it == taken.rend()) throw std::runtime_error("the Alipay gateway took no trade " + out_trade_no);
  if (it->notify_url.empty()) throw std::runtime_error("the trade " + out_trade_no + " carries no notify_url");
  pay::HttpRequest req;
  req.method = "POST";
  req.url = it->notify_url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  req.body = MakeNotification(TradeNotice(*it, action, "2024010122001400000000000001"));
  auto res = pay::HttpClient().Do(req);
  if (!res) throw std::runtime_error(res.error().text);
  return res->body;
}

}  // namespace paysvc::testing
