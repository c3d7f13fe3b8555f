// A local stand-in for both payment providers: the Alipay gateway and the
// WeChat Pay API v3 gateway of tools/gateways on loopback ports, with keys made
// once under a state folder, a configuration fragment for the service, and a
// control endpoint that plays the buyer: pay, close or refund a payment, which
// sends the provider's signed notification to the payment's notify URL, or
// pay it just before the service closes it (pay-at-close).
//
//   sandbox serve [--dir D] [--service-url URL] [--conf FILE --out FILE] [--mongo URI]
//   sandbox pay|pay-at-close|close|refund OUT_TRADE_NO [--provider P] [--amount FEN] [--dir D]
//   sandbox list [--dir D]
//   sandbox open RESULT [--dir D]
#include <mongoc/mongoc.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codec/bson_handles.hpp"
#include "db/mongo_client.hpp"
#include "db/mongo_db.hpp"
#include "pay/http_client.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tools/gateways/gateway_http.hpp"
#include "tools/gateways/test_pki.hpp"
#include "tools/gateways/wechat_gateway.hpp"
#include "tools/option.hpp"
#include "tools/sandbox_page.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"
#include "utils/object_id.hpp"
#include "utils/time.hpp"

namespace {

using namespace paysvc;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view kUsage =
    "usage: sandbox [serve] [--dir DIR] [--service-url URL] [--shop NAME] [--conf FILE --out FILE] [--mongo URI]\n"
    "       sandbox pay|pay-at-close|close|refund OUT_TRADE_NO [--provider alipay|wechatpay] [--amount FEN] [--dir DIR]\n"
    "       sandbox list [--dir DIR]\n"
    "       sandbox open RESULT [--dir DIR]\n"
    "       sandbox statement drop|add OUT_TRADE_NO | amount OUT_TRADE_NO FEN | not-ready|ready|reset [--dir DIR]\n"
    "  serve          serves the Alipay and WeChat Pay gateways and the control page until Ctrl-C; makes\n"
    "                 the keys under DIR on first start and writes DIR/app.sandbox.yaml\n"
    "  pay|close|refund  has the running sandbox send the provider's notification for that payment\n"
    "  pay-at-close   pays it so that the service's next close finds it paid (the buyer who pays the QR code\n"
    "                 the service is about to close); its notification goes out after that close\n"
    "  --provider     the provider of the payment, for an order asked of both\n"
    "  --amount       of refund: the fen to refund (default: all that is left); the payment stays paid until\n"
    "                 its refunds reach its amount\n"
    "  list           the payments the running sandbox was asked to create, as JSON\n"
    "  open           brings an Alipay App order string or mobile or PC web URL (the service's result) to the\n"
    "                 running sandbox's gateway as the payer's device does; the payment can then be paid\n"
    "  statement      the day's statements the running sandbox serves (each day's: the payments paid and\n"
    "                 refunded on it, today's at once) with that payment's rows left out, its amount in\n"
    "                 fen changed, a created payment paid without its notification (add), or none ready;\n"
    "                 reset undoes all but add\n"
    "  --dir          the state folder (default .stack/sandbox)\n"
    "  --service-url  where the service takes notifications (default http://127.0.0.1:8080)\n"
    "  --shop         the shop name of the written credentials (default: the ShopName of --conf, else demo-shop)\n"
    "  --conf, --out  writes to OUT the configuration FILE with the sandbox's credentials, unless FILE\n"
    "                 holds provider credentials of its own (then OUT is not written)\n"
    "  --mongo        a MongoDB connection string with its database: stores the sample sub-merchant\n";

constexpr std::string_view kSellerKey = "shop-7";
constexpr std::string_view kAlipayAppId = "2021000000000001";
constexpr std::string_view kWechatMchId = "1900000001";
constexpr std::string_view kWechatSubMchId = "1900000107";
constexpr std::string_view kAuthToken = "sandbox-app-auth-token";

int Fail(std::string_view text, int status = 1) {
  std::fprintf(stderr, "sandbox: %.*s\n", static_cast<int>(text.size()), text.data());
  return status;
}

void Say(const std::string& line) {
  std::printf("%s sandbox: %s\n", utils::ConsoleTimestamp().c_str(), line.c_str());
  std::fflush(stdout);
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Written beside and renamed into place, readable by the owner only: the
// files hold private keys.
void WritePrivate(const fs::path& p, const std::string& text) {
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(tmp, p);
}

// ---- the keys, kept in DIR/pki.json ----------------------------------------

struct Keys {
  testing::TestPki pki;
  std::string api_v3_key;
};

struct PemField {
  const char* name;
  std::string testing::TestPki::* text;
};
struct PairField {
  const char* name;
  testing::PemKeyPair testing::TestPki::* pair;
};
using P = testing::TestPki;
constexpr PemField kTexts[] = {
    {"alipay_root_cert", &P::alipay_root_cert}, {"alipay_root_bundle", &P::alipay_root_bundle},
    {"alipay_cert", &P::alipay_cert},           {"app_cert", &P::app_cert},
    {"wechat_ca_cert", &P::wechat_ca_cert},     {"merchant_cert", &P::merchant_cert},
    {"merchant_serial", &P::merchant_serial},   {"platform_cert", &P::platform_cert},
    {"platform_serial", &P::platform_serial},   {"platform_old_cert", &P::platform_old_cert},
    {"platform_old_serial", &P::platform_old_serial}, {"wechat_public_key_id", &P::wechat_public_key_id},
    {"tls_ca_cert", &P::tls_ca_cert},           {"tls_server_cert", &P::tls_server_cert},
};
constexpr PairField kPairs[] = {
    {"alipay_root_key", &P::alipay_root_key}, {"alipay_key", &P::alipay_key},
    {"app_key", &P::app_key},                 {"wechat_ca_key", &P::wechat_ca_key},
    {"merchant_key", &P::merchant_key},       {"platform_key", &P::platform_key},
    {"platform_old_key", &P::platform_old_key}, {"wechat_public_key", &P::wechat_public_key},
    {"tls_ca_key", &P::tls_ca_key},           {"tls_server_key", &P::tls_server_key},
};

std::string RandomKey(size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kAlphabet[rd() % (sizeof(kAlphabet) - 1)];
  return out;
}

Keys LoadOrMakeKeys(const fs::path& dir) {
  const fs::path file = dir / "pki.json";
  Keys k;
  if (fs::exists(file)) {
    const json::object o = json::parse(ReadText(file)).as_object();
    for (const auto& f : kTexts) k.pki.*f.text = std::string(o.at(f.name).as_string());
    for (const auto& f : kPairs) {
      const auto& pair = o.at(f.name).as_object();
      (k.pki.*f.pair).private_pem = std::string(pair.at("private").as_string());
      (k.pki.*f.pair).public_pem = std::string(pair.at("public").as_string());
    }
    k.api_v3_key = std::string(o.at("api_v3_key").as_string());
    return k;
  }
  Say("making the keys and certificates under " + dir.string());
  k.pki = testing::TestPki::Generate();
  k.api_v3_key = RandomKey(32);
  utils::JsonWriter w(false);
  w.BeginObject();
  for (const auto& f : kTexts) w.Field(f.name, k.pki.*f.text);
  for (const auto& f : kPairs) {
    w.Key(f.name).BeginObject().Field("private", (k.pki.*f.pair).private_pem)
        .Field("public", (k.pki.*f.pair).public_pem).EndObject();
  }
  w.Field("api_v3_key", k.api_v3_key).EndObject();
  WritePrivate(file, w.Take());
  return k;
}

// ---- the configuration fragment --------------------------------------------

struct Endpoints {
  std::string alipay_gateway;  // .../gateway.do
  std::string wechat_base;
  std::string service_url;     // the service's own HTTP address
  std::string shop;
  std::string control_url;     // the sandbox's page, where a web payment's buyer comes back to
};

YAML::Node AlipayNode(const Keys& k, const std::map<std::string, std::string>& files, const Endpoints& e,
                      const std::string& mode) {
  YAML::Node n;
  n["AppId"] = std::string(kAlipayAppId);
  n["PrivateKey"] = testing::PemBody(k.pki.app_key.private_pem);
  n["IsProd"] = false;
  n["ReturnUrl"] = e.control_url + "/";
  n["NotifyUrl"] = e.service_url + "/pay/" + mode + "/alipay/callback";
  n["AppCertPath"] = files.at("app_cert");
  n["AliPayRootCertPath"] = files.at("alipay_root_bundle");
  n["AliPayPublicCertPath"] = files.at("alipay_cert");
  n["GatewayUrl"] = e.alipay_gateway;
  return n;
}

YAML::Node WechatNode(const Keys& k, const std::map<std::string, std::string>& files, const Endpoints& e,
                      const std::string& mode) {
  YAML::Node n;
  n["AppId"] = "wx-sandbox-" + mode;
  n["MchId"] = std::string(kWechatMchId);
  if (mode == "multi") n["SubMchId"] = std::string(kWechatSubMchId);
  n["SerialNo"] = k.pki.merchant_serial;
  n["ApiV3Key"] = k.api_v3_key;
  n["PrivateKey"] = files.at("merchant_key");
  n["NotifyUrl"] = e.service_url + "/pay/" + mode + "/wechat/callback";
  n["BaseUrl"] = e.wechat_base;
  return n;
}

// The provider settings of both modes for one shop.
YAML::Node Credentials(const Keys& k, const std::map<std::string, std::string>& files, const Endpoints& e) {
  YAML::Node root;
  for (const std::string mode : {"single", "multi"}) {
    YAML::Node entry;
    entry["Name"] = e.shop;
    entry["AliPay"] = AlipayNode(k, files, e, mode);
    entry["WechatPay"] = WechatNode(k, files, e, mode);
    root[mode == "single" ? "Single" : "Multi"].push_back(entry);
  }
  return root;
}

// Whether any shop of the file names a provider credential.
bool HasCredentials(const YAML::Node& conf) {
  for (const char* list : {"Single", "Multi"}) {
    const YAML::Node entries = conf[list];
    if (!entries || !entries.IsSequence()) continue;
    for (const auto& entry : entries) {
      for (const auto& [provider, field] : {std::pair{"AliPay", "AppId"}, {"AliPay", "PrivateKey"},
                                            {"WechatPay", "MchId"}, {"WechatPay", "PrivateKey"}}) {
        const YAML::Node v = entry[provider] ? entry[provider][field] : YAML::Node();
        if (v && v.IsScalar() && !v.Scalar().empty()) return true;
      }
    }
  }
  return false;
}

std::string Emit(const YAML::Node& n) {
  YAML::Emitter out;
  out << n;
  return std::string(out.c_str()) + "\n";
}

// ---- payments --------------------------------------------------------------

struct Payment {
  std::string provider;  // "alipay" or "wechatpay"
  // The Alipay method the payer's device brought (App, mobile or PC web), or
  // the WeChat Pay order's kind ("jsapi", "app", "h5"); empty for a QR code.
  std::string method;
  std::string out_trade_no;
  std::string description;
  std::string amount;  // as the provider was told: yuan text for Alipay, fen for WeChat Pay
  std::string code_url;
  std::string notify_url;
  std::string app_id;
  std::string state = "created";  // created, paid, closed, refunded
  std::string delivery;           // the last notification's fate
  int64_t amount_fen = -1;        // the amount in fen, whichever unit the provider was told; -1: unreadable
  std::string project;            // the application, from out_trade_no (<project>_<order id>)
  std::string sub_merchant;       // the sub-merchant's seller id or sub_mchid; empty: the platform's own
  std::string created;            // when the provider was asked, local time
  int64_t created_ms = 0;         // the same in Unix milliseconds, for the order
  uint64_t seq = 0;               // the order it was first seen in (for equal times)
  // What its statement rows need (kept across runs, not listed).
  std::string trade_no;     // the provider's, as the payment's notification told it
  int64_t paid_ms = 0;      // when it was paid; its statement is that day's
  int64_t refunded_ms = 0;  // when it was last refunded
  int64_t refunded_fen = 0; // all its refunds
};

// How the day's statements differ from the payments held, on demand.
struct StatementEdit {
  bool drop = false;         // its rows left out
  int64_t amount_fen = -1;   // its payment row with this amount
};

// "YYYY-MM-DD HH:MM:SS" in Shanghai time of Unix milliseconds.
std::string ShanghaiTime(int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000 + 8 * 3600);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The providers' 0.6% fee, rounded to the fen.
int64_t FeeOf(int64_t fen) { return (fen * 6 + 500) / 1000; }

std::string LocalTime(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

int64_t UnixMs(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// "12.5" (yuan, as Alipay is told) in fen, read as text: no binary fraction.
int64_t YuanTextToFen(const std::string& text) {
  const auto dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  std::string frac = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  if (whole.empty() || frac.size() > 2) return -1;
  frac.resize(2, '0');
  int64_t yuan = 0, cents = 0;
  for (const auto& [part, out] : {std::pair{&whole, &yuan}, {&frac, &cents}}) {
    auto [end, ec] = std::from_chars(part->data(), part->data() + part->size(), *out);
    if (ec != std::errc() || end != part->data() + part->size() || *out < 0) return -1;
  }
  return yuan * 100 + cents;
}

std::string ProjectOf(const std::string& out_trade_no) {
  const auto cut = out_trade_no.rfind('_');
  return cut == std::string::npos ? std::string() : out_trade_no.substr(0, cut);
}

// One notification and its attempts.
struct Delivery {
  std::string out_trade_no;
  std::string provider;
  std::string url;
  std::string body;
  pay::HttpHeaders headers;
  size_t attempt = 0;
  std::chrono::steady_clock::time_point due;
  std::string trade_no;  // the provider's trade number the notification tells
  // Held back while the gateway's trade waits for the service's close (pay-at-close).
  std::optional<std::chrono::steady_clock::time_point> held_until;
};

// The providers' retry schedules after a failed delivery, with minutes read
// as seconds so that a developer sees them play out: Alipay 4m 10m 10m 1h 2h
// 6h 15h; WeChat Pay 15s 15s 30s 3m 10m 20m 30m 30m 30m 60m 3h 3h 3h 6h 6h.
const std::vector<std::chrono::seconds> kAlipayRetries = {4s, 10s, 10s, 60s, 120s, 360s, 900s};
const std::vector<std::chrono::seconds> kWechatRetries = {1s, 1s, 1s, 3s, 10s, 20s, 30s, 30s,
                                                          30s, 60s, 180s, 180s, 180s, 360s, 360s};

// A JSON number as the providers write amounts ("12.5", not "1.25E1").
std::string NumberText(const json::value& v) {
  utils::JsonWriter w(false);
  w.Value(v);
  return w.Take();
}

std::string Now(const char* fmt) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

class Sandbox {
 public:
  // The payments are kept in payments_file across runs; the page listens on
  // page_port when it is free.
  Sandbox(const Keys& keys, fs::path payments_file, int page_port)
      : keys_(keys),
        file_(std::move(payments_file)),
        alipay_(keys_.pki),
        wechat_([&] {
          testing::WechatGatewayConfig c;
          c.mch_id = std::string(kWechatMchId);
          c.merchant_serial = keys_.pki.merchant_serial;
          c.merchant_public_pem = keys_.pki.merchant_key.public_pem;
          c.api_v3_key = keys_.api_v3_key;
          c.pki = &keys_.pki;
          return c;
        }()),
        notifier_([this] { NotifyLoop(); }),
        control_([this](const testing::GatewayRequest& r) { return Control(r); }, std::nullopt, page_port) {
    Load();
    // The cashier page's buttons play the buyer as the page's do.
    // As WeChat Pay does: a refund answered PROCESSING, its notification a moment later.
    wechat_.SetRefundNotifications(std::chrono::seconds(1));
    // A close the service makes right after a creation finds the trade.
    alipay_.SetTradesOnCreation(true);
    wechat_.SetTradesOnCreation(true);
    alipay_.SetCashierAction([this](const std::string& no, const std::string& action) {
      const auto r = Move(no, action == "cancel" ? "close" : action, {}, "alipay");
      return std::pair{r.status == 200, r.status == 200 ? action + " " + no + ": notifying the service" : r.body};
    });
    // The day's statements are those of the payments held; today's is served at once.
    alipay_.Statements().SetSource([this](const std::string& account, const std::string& date) {
      return StatementRows("alipay", account, date);
    });
    wechat_.Statements().SetSource([this](const std::string& account, const std::string& date) {
      return StatementRows("wechatpay", account, date);
    });
    alipay_.Statements().ServeToday(true);
    wechat_.Statements().ServeToday(true);
    (void)Payments();
  }

  ~Sandbox() {
    control_.Stop();
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    notifier_.join();
  }

  std::string AlipayUrl() const { return alipay_.Url(); }
  std::string WechatUrl() const { return wechat_.BaseUrl(); }
  std::string ControlUrl() const { return control_.BaseUrl(); }
  int ControlPort() const { return control_.Port(); }

 private:
  // The payments the gateways were asked to create, with their states.
  std::vector<Payment> Payments() {
    std::vector<Payment> out;
    for (auto& t : alipay_.Taken()) {
      Payment p;
      p.provider = "alipay";
      if (t.method != "alipay.trade.precreate") p.method = t.method;
      p.out_trade_no = t.out_trade_no;
      p.description = t.subject;
      p.amount = t.total_amount + " yuan";
      p.notify_url = t.notify_url;
      p.app_id = t.app_id;
      p.code_url = t.code_url;
      p.amount_fen = YuanTextToFen(t.total_amount);
      p.sub_merchant = t.seller_id;
      p.created = LocalTime(t.at);
      p.created_ms = UnixMs(t.at);
      out.push_back(std::move(p));
    }
    for (const auto& r : wechat_.Requests()) {
      const std::string path = r.target.substr(0, r.target.find('?'));
      const bool native = path.ends_with("/transactions/native");
      if (r.method != "POST" || !path.starts_with("/v3/pay/") ||
          !(native || path.ends_with("/transactions/h5") || path.ends_with("/transactions/jsapi") ||
            path.ends_with("/transactions/app")) ||
          !r.json.is_object()) {
        continue;
      }
      const auto& o = r.json.as_object();
      auto text = [&](const char* k) {
        const auto* v = o.if_contains(k);
        return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
      };
      Payment p;
      p.provider = "wechatpay";
      if (!native) p.method = path.substr(path.rfind('/') + 1);
      p.out_trade_no = text("out_trade_no");
      p.description = text("description");
      if (const auto* a = o.if_contains("amount"); a != nullptr && a->is_object() && a->as_object().contains("total")) {
        const auto& total = a->as_object().at("total");
        p.amount = NumberText(total) + " fen";
        if (total.is_int64() && total.as_int64() >= 0) p.amount_fen = total.as_int64();
      }
      p.sub_merchant = text("sub_mchid");
      p.created = LocalTime(r.at);
      p.created_ms = UnixMs(r.at);
      p.notify_url = text("notify_url");
      p.app_id = !text("sp_appid").empty() ? text("sp_appid") : text("appid");
      // The code URL the gateway answered (H5, JSAPI and App payments open a
      // page, WeChat's payment call or the app SDK instead).
      p.code_url = native ? "weixin://wxpay/bizpayurl?pr=" + p.out_trade_no : "";
      out.push_back(std::move(p));
    }
    std::lock_guard lk(mu_);
    for (auto& p : out) {
      p.project = ProjectOf(p.out_trade_no);
      // One row per trade: a payment asked for again (a web payment's URL
      // opened twice) keeps its row, its time and its state.
      auto [it, fresh] = known_.try_emplace(Key(p.provider, p.out_trade_no), p);
      Payment& k = it->second;
      if (fresh) {
        k.seq = ++seq_;
      } else {
        for (auto [field, value] : {std::pair{&k.method, &p.method}, {&k.description, &p.description},
                                    {&k.amount, &p.amount}, {&k.code_url, &p.code_url}, {&k.notify_url, &p.notify_url},
                                    {&k.app_id, &p.app_id}, {&k.sub_merchant, &p.sub_merchant}}) {
          *field = *value;
        }
        k.amount_fen = p.amount_fen;
      }
      // The gateway answers queries and closes for the payment from now on,
      // and a close the service asked for shows here.
      const auto trade = p.provider == "alipay" ? alipay_.Trade(p.out_trade_no) : wechat_.Trade(p.out_trade_no);
      if (!trade) {
        SetTrade(k, testing::GatewayTrade::kUnpaid);
      } else if (*trade == testing::GatewayTrade::kClosed && k.state == "created") {
        k.state = "closed";
      }
    }
    std::vector<Payment> list;
    for (const auto& [key, p] : known_) list.push_back(p);
    // Newest first.
    std::sort(list.begin(), list.end(), [](const Payment& a, const Payment& b) {
      return a.created_ms != b.created_ms ? a.created_ms > b.created_ms : a.seq > b.seq;
    });
    Save(list);
    {
      std::lock_guard rows(rows_mu_);
      held_ = list;
    }
    return list;
  }

  // The account a payment's statement is under: WeChat Pay's merchant or
  // sub_mchid, Alipay's application ("") or the sample sub-merchant's token.
  static std::string AccountOf(const Payment& p) {
    if (p.provider == "alipay") return p.sub_merchant.empty() ? std::string() : std::string(kAuthToken);
    return p.sub_merchant.empty() ? std::string(kWechatMchId) : p.sub_merchant;
  }

  // The rows of an account's day: the payments paid within it and the
  // refunds made within it, as the edits have them. The gateways call this
  // under their own locks: it takes only rows_mu_.
  std::vector<testing::StatementLine> StatementRows(const std::string& provider, const std::string& account,
                                                    const std::string& date) {
    std::lock_guard rows(rows_mu_);
    std::vector<testing::StatementLine> out;
    for (const auto& p : held_) {
      if (p.provider != provider || AccountOf(p) != account || p.amount_fen < 0) continue;
      const auto edit = edits_.find(p.out_trade_no);
      const StatementEdit e = edit == edits_.end() ? StatementEdit{} : edit->second;
      if (e.drop) continue;
      testing::StatementLine l;
      l.account = account;
      l.out_trade_no = p.out_trade_no;
      l.trade_no = p.trade_no.empty() ? "2025" + p.out_trade_no.substr(p.out_trade_no.find('_') + 1) : p.trade_no;
      l.subject = p.description.empty() ? "测试商品" : p.description;
      l.amount_fen = e.amount_fen >= 0 ? e.amount_fen : p.amount_fen;
      const bool paid = p.state == "paid" || p.state == "refunded";
      const int64_t paid_ms = !paid ? 0 : p.paid_ms != 0 ? p.paid_ms : p.created_ms;
      if (paid_ms != 0 && ShanghaiTime(paid_ms).substr(0, 10) == date) {
        l.date = date;
        l.time = ShanghaiTime(paid_ms);
        l.fee_fen = FeeOf(l.amount_fen);
        out.push_back(l);
      }
      // Its refunds as one row, on the day of the last (a partly refunded payment stays paid).
      if (p.state == "refunded" || p.refunded_fen > 0) {
        const int64_t at = p.refunded_ms != 0 ? p.refunded_ms : paid_ms;
        if (at == 0 || ShanghaiTime(at).substr(0, 10) != date) continue;
        l.date = date;
        l.time = ShanghaiTime(at);
        l.refund = true;
        l.refund_fen = p.refunded_fen > 0 ? p.refunded_fen : p.amount_fen;
        l.out_refund_no = p.out_trade_no + "_refund";
        l.refund_no = "50000" + l.trade_no;
        l.fee_fen = -FeeOf(l.refund_fen);
        out.push_back(l);
      }
    }
    return out;
  }

  static std::string Key(const std::string& provider, const std::string& out_trade_no) {
    return provider + " " + out_trade_no;
  }

  // The kept payments of an earlier run, and the gateways told their states
  // so that the service's queries and closes find them.
  void Load() {
    if (!fs::exists(file_)) return;
    const json::value v = json::parse(ReadText(file_));
    std::lock_guard lk(mu_);
    for (const auto& item : v.as_array()) {
      const auto& o = item.as_object();
      auto text = [&](const char* name) {
        const auto* f = o.if_contains(name);
        return f != nullptr && f->is_string() ? std::string(f->as_string()) : std::string();
      };
      Payment p;
      for (auto [field, name] : {std::pair{&p.provider, "provider"}, {&p.method, "method"},
                                 {&p.out_trade_no, "out_trade_no"}, {&p.description, "description"},
                                 {&p.amount, "amount"}, {&p.code_url, "code_url"}, {&p.notify_url, "notify_url"},
                                 {&p.app_id, "app_id"}, {&p.state, "state"}, {&p.delivery, "delivery"},
                                 {&p.project, "project"}, {&p.sub_merchant, "sub_merchant"}, {&p.created, "created"}}) {
        *field = text(name);
      }
      if (const auto* f = o.if_contains("amount_fen"); f != nullptr && f->is_int64()) p.amount_fen = f->as_int64();
      if (const auto* f = o.if_contains("seq"); f != nullptr && f->is_int64()) p.seq = static_cast<uint64_t>(f->as_int64());
      if (const auto* f = o.if_contains("created_ms"); f != nullptr && f->is_int64()) p.created_ms = f->as_int64();
      if (const auto* f = o.if_contains("paid_ms"); f != nullptr && f->is_int64()) p.paid_ms = f->as_int64();
      if (const auto* f = o.if_contains("refunded_ms"); f != nullptr && f->is_int64()) p.refunded_ms = f->as_int64();
      if (const auto* f = o.if_contains("refunded_fen"); f != nullptr && f->is_int64()) p.refunded_fen = f->as_int64();
      p.trade_no = text("trade_no");
      if (p.provider.empty() || p.out_trade_no.empty()) continue;
      // A delivery still under way when the last run ended is not resumed.
      if (p.delivery == "pending" || p.delivery.starts_with("retry")) p.delivery = "not delivered (the sandbox stopped)";
      using T = testing::GatewayTrade;
      const T t = p.state == "paid" || (p.state == "refunded" && p.provider != "alipay") ? T::kPaid
                  : p.state == "created"                                                ? T::kUnpaid
                                                                                          : T::kClosed;
      SetTrade(p, t);
      seq_ = std::max(seq_, p.seq);
      known_.emplace(Key(p.provider, p.out_trade_no), std::move(p));
    }
  }

  // Writes the list when it changed (the page asks every second).
  void Save(const std::vector<Payment>& list) {
    const std::string text = PaymentsJson(list, true);
    if (text == saved_) return;
    WritePrivate(file_, text);
    saved_ = text;
  }

  void SetTrade(const Payment& p, testing::GatewayTrade t) {
    if (p.provider == "alipay") {
      alipay_.SetTrade(p.out_trade_no, t);
    } else {
      wechat_.SetTrade(p.out_trade_no, t);
    }
  }

  // kept: with what only the next run needs (the application id, the order).
  static std::string PaymentsJson(const std::vector<Payment>& list, bool kept = false) {
    utils::JsonWriter w(false);
    w.BeginArray();
    for (const auto& p : list) {
      w.BeginObject().Field("provider", p.provider);
      if (!p.method.empty()) w.Field("method", p.method);
      w.Field("out_trade_no", p.out_trade_no)
          .Field("description", p.description)
          .Field("amount", p.amount)
          .Field("code_url", p.code_url)
          .Field("notify_url", p.notify_url)
          .Field("state", p.state)
          .Field("delivery", p.delivery);
      if (p.amount_fen >= 0) w.Field("amount_fen", p.amount_fen);
      w.Field("project", p.project).Field("sub_merchant", p.sub_merchant).Field("created", p.created);
      if (kept) {
        w.Field("app_id", p.app_id).Field("seq", static_cast<int64_t>(p.seq)).Field("created_ms", p.created_ms);
        if (!p.trade_no.empty()) w.Field("trade_no", p.trade_no);
        if (p.paid_ms != 0) w.Field("paid_ms", p.paid_ms);
        if (p.refunded_ms != 0) w.Field("refunded_ms", p.refunded_ms);
        if (p.refunded_fen != 0) w.Field("refunded_fen", p.refunded_fen);
      }
      w.EndObject();
    }
    w.EndArray();
    return w.Take();
  }

  // Alipay's asynchronous notification (form POST, RSA2 over the sorted
  // parameters) or WeChat Pay's (AES-GCM resource, signed headers).
  // refund_fen: what this refund gives back; refunded_fen: all the payment's
  // refunds so far, this one included.
  Delivery Notification(const Payment& p, const std::string& action, int64_t refund_fen = 0,
                        int64_t refunded_fen = 0) {
    Delivery d;
    d.out_trade_no = p.out_trade_no;
    d.provider = p.provider;
    d.url = p.notify_url;
    const std::string trade_no = p.trade_no.empty() ? "2025" + Now("%m%d") + "22001" + RandomKey(12) : p.trade_no;
    d.trade_no = trade_no;
    if (p.provider == "alipay") {
      const testing::AlipayGateway::TakenTrade trade{p.method, p.app_id, p.out_trade_no, p.description,
                                                     p.amount.substr(0, p.amount.find(' ')), p.notify_url, p.code_url,
                                                     p.sub_merchant, {}};
      const bool partial = action == "refund" && refunded_fen < p.amount_fen;
      // A partial refund leaves the trade paid: Alipay tells it as
      // TRADE_SUCCESS with the refund fee so far; a full one closes it.
      auto params = testing::AlipayGateway::TradeNotice(trade, partial ? "pay" : action, trade_no);
      if (partial) {
        params["refund_fee"] = FenText(refunded_fen);
        params["out_biz_no"] = utils::ObjectId::New().Hex();
        params["gmt_refund"] = Now("%Y-%m-%d %H:%M:%S");
      }
      d.body = alipay_.MakeNotification(params);
      d.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
      return d;
    }
    std::string resource;
    std::string event = "TRANSACTION.SUCCESS";
    if (action == "refund") {
      event = "REFUND.SUCCESS";
      utils::JsonWriter w(false);
      w.BeginObject()
          .Field("mchid", std::string(kWechatMchId))
          .Field("out_trade_no", p.out_trade_no)
          .Field("transaction_id", trade_no)
          .Field("out_refund_no", utils::ObjectId::New().Hex())
          .Field("refund_id", "50000" + RandomKey(16))
          .Field("refund_status", "SUCCESS")
          .Field("success_time", utils::FormatRfc3339(utils::Time::Now()))
          .Key("amount")
          .BeginObject()
          .Field("total", p.amount_fen)
          .Field("refund", refund_fen)
          .Field("payer_total", p.amount_fen)
          .Field("payer_refund", refund_fen)
          .EndObject()
          .EndObject();
      resource = w.Take();
    } else {
      // WeChat Pay itself notifies successes only; a closed trade is told in
      // the same form so that the service's failure path can be seen.
      if (action == "close") event = "TRANSACTION.CLOSED";
      // The order's own amount and app id, which the service checks.
      const int64_t total = std::strtoll(p.amount.c_str(), nullptr, 10);
      resource = testing::WechatGateway::TransactionResource(kWechatMchId, p.out_trade_no,
                                                             action == "pay" ? "SUCCESS" : "CLOSED", total, p.app_id);
    }
    auto n = wechat_.MakeNotification(resource, event);
    d.body = n.body;
    for (auto& h : n.headers) d.headers.emplace_back(h.first, h.second);
    return d;
  }

  testing::GatewayResponse Answer(int status, const std::string& body, const char* type = "application/json") {
    return {status, {{"Content-Type", type}, {"Cache-Control", "no-store"}}, body, {}};
  }

  static std::string ErrorJson(const std::string& text) {
    utils::JsonWriter w(false);
    w.BeginObject().Field("error", text).EndObject();
    return w.Take();
  }

  testing::GatewayResponse Control(const testing::GatewayRequest& r) {
    const std::string path = r.Path();
    if (r.method == "GET" && (path == "/" || path == "/index.html")) {
      return Answer(200, sandbox::SandboxPage(), "text/html; charset=utf-8");
    }
    if (r.method == "GET" && path == "/payments") return Answer(200, PaymentsJson(Payments()));
    if (r.method == "GET" && path == "/qr") {
      auto target = boost::urls::parse_origin_form(r.target);
      if (!target) return Answer(400, ErrorJson("the target is not a URL path"));
      const auto params = target->params();
      const auto text = params.find("text");
      const std::string svg = text == params.end() ? std::string() : sandbox::QrSvg((*text).value);
      if (svg.empty()) return Answer(400, ErrorJson("no QR code for that text"));
      return Answer(200, svg, "image/svg+xml");
    }
    if (r.method == "POST" && path == "/open") return Open(r.body);
    if (r.method == "POST" && path.starts_with("/statement/")) return EditStatement(path.substr(11));
    // POST /payments/<out_trade_no>/<action>
    constexpr std::string_view kPrefix = "/payments/";
    const auto slash = path.rfind('/');
    if (r.method != "POST" || !path.starts_with(kPrefix) || slash < kPrefix.size()) {
      return Answer(404, ErrorJson("no such route: " + r.method + " " + path));
    }
    std::string provider;
    if (auto target = boost::urls::parse_origin_form(r.target); target) {
      const auto params = target->params();
      if (auto it = params.find("provider"); it != params.end()) provider = (*it).value;
    }
    return Move(path.substr(kPrefix.size(), slash - kPrefix.size()), path.substr(slash + 1), r.body, provider);
  }

  static std::string FenText(int64_t fen) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(fen / 100), static_cast<long long>(fen % 100));
    return buf;
  }

  // Pays, closes or refunds a payment: its notification goes out.
  // A refund gives back the fen its body asks for, or all that is left.
  // pay-at-close pays it at the gateway, which answers queries as unpaid
  // until the service's close finds it paid; its notification waits for
  // that close (30 s at most). provider: of an order asked of both.
  testing::GatewayResponse Move(const std::string& no, const std::string& action, std::string body = {},
                                const std::string& provider = {}) {
    static const std::map<std::string, std::pair<std::string, std::string>> kMoves = {
        {"pay", {"created", "paid"}},
        {"pay-at-close", {"created", "paid"}},
        {"close", {"created", "closed"}},
        {"refund", {"paid", "refunded"}}};
    const auto move = kMoves.find(action);
    if (move == kMoves.end()) return Answer(404, ErrorJson("no such action: " + action));
    const auto list = Payments();
    const auto of = [&](const Payment& x) { return x.out_trade_no == no && (provider.empty() || x.provider == provider); };
    const auto p = std::find_if(list.begin(), list.end(), of);
    if (p == list.end()) return Answer(404, ErrorJson("no payment " + no + (provider.empty() ? "" : " at " + provider)));
    if (std::count_if(list.begin(), list.end(), of) > 1) {
      return Answer(409, ErrorJson("payment " + no + " was asked of both providers: name one (provider alipay or wechatpay)"));
    }
    if (p->state != move->second.first) {
      return Answer(409, ErrorJson("payment " + no + " is " + p->state + ": only a " + move->second.first +
                                   " payment can be " + move->second.second));
    }
    if (p->notify_url.empty()) return Answer(409, ErrorJson("payment " + no + " carries no notify URL"));
    int64_t refund_fen = 0, refunded_fen = 0;
    std::string to = move->second.second;
    // An amount that did not read is refunded whole, as before.
    if (action == "refund" && p->amount_fen >= 0) {
      const int64_t total = p->amount_fen;
      int64_t before = 0;
      {
        std::lock_guard lk(mu_);
        before = refunded_[no];
      }
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
      refund_fen = body.empty() ? total - before : std::strtoll(body.c_str(), nullptr, 10);
      if (refund_fen <= 0 || before + refund_fen > total) {
        return Answer(409, ErrorJson("payment " + no + " has " + std::to_string(total - before) +
                                     " fen left to refund, not " + std::to_string(refund_fen)));
      }
      refunded_fen = before + refund_fen;
      if (refunded_fen < total) to = "paid";
    }
    const bool at_close = action == "pay-at-close";
    Delivery d = Notification(*p, at_close ? "pay" : action, refund_fen, refunded_fen);
    // A refunded Alipay trade is closed; WeChat Pay's order stays paid (its REFUND state is not played).
    SetTrade(*p, at_close ? testing::GatewayTrade::kPaidAtClose
                 : action == "pay" || (action == "refund" && (p->provider != "alipay" || to == "paid"))
                     ? testing::GatewayTrade::kPaid
                     : testing::GatewayTrade::kClosed);
    if (at_close) d.held_until = std::chrono::steady_clock::now() + 30s;
    {
      std::lock_guard lk(mu_);
      Payment& k = known_[Key(p->provider, no)];
      k.state = to;
      k.trade_no = d.trade_no;
      if (action == "pay" || at_close) k.paid_ms = UnixMs(std::chrono::system_clock::now());
      if (action == "refund") {
        refunded_[no] = refunded_fen;
        k.refunded_fen = refunded_fen;
        k.refunded_ms = UnixMs(std::chrono::system_clock::now());
      }
      k.delivery = at_close ? "held until the service closes it" : "pending";
      d.due = std::chrono::steady_clock::now();
      queue_.push_back(std::move(d));
      cv_.notify_all();
    }
    (void)Payments();  // kept at once
    Say(action + " " + no + " (" + p->provider + "): notifying " + p->notify_url);
    utils::JsonWriter w(false);
    w.BeginObject().Field("out_trade_no", no).Field("state", to);
    if (action == "refund") w.Field("refunded", refunded_fen);
    w.EndObject();
    return Answer(200, w.Take());
  }

  // POST /statement/drop/NO, /statement/amount/NO/FEN, /statement/add/NO,
  // /statement/not-ready, /statement/ready, /statement/reset: the day's
  // statements with a payment's rows left out, its amount changed, a created
  // payment paid without its notification (a row the ledger never heard of),
  // or every statement not made yet; reset undoes all but the paid ones.
  testing::GatewayResponse EditStatement(const std::string& rest) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= rest.size();) {
      const size_t slash = std::min(rest.find('/', at), rest.size());
      parts.push_back(rest.substr(at, slash - at));
      at = slash + 1;
    }
    const std::string& action = parts[0];
    const size_t want = action == "amount" ? 3 : action == "drop" || action == "add" ? 2 : 1;
    if (parts.size() != want ||
        !(want > 1 || action == "not-ready" || action == "ready" || action == "reset")) {
      return Answer(404, ErrorJson("no such statement change: " + rest));
    }
    if (want == 1) {
      const auto fault =
          action == "not-ready" ? testing::StatementBook::Fault::kNotReady : testing::StatementBook::Fault::kNone;
      alipay_.Statements().SetFault(fault);
      wechat_.Statements().SetFault(fault);
      if (action == "reset") {
        std::lock_guard rows(rows_mu_);
        edits_.clear();
      }
      Say("statements: " + action);
      utils::JsonWriter w(false);
      w.BeginObject().Field("statements", action).EndObject();
      return Answer(200, w.Take());
    }
    const std::string& no = parts[1];
    const auto list = Payments();
    const auto p = std::find_if(list.begin(), list.end(), [&](const Payment& x) { return x.out_trade_no == no; });
    if (p == list.end()) return Answer(404, ErrorJson("no payment " + no));
    if (action == "add") {
      // Paid at the provider, its notification lost: the statement is then the only word of it.
      if (p->state != "created") {
        return Answer(409, ErrorJson("payment " + no + " is " + p->state + ": only a created payment can be added"));
      }
      SetTrade(*p, testing::GatewayTrade::kPaid);
      {
        std::lock_guard lk(mu_);
        Payment& k = known_[Key(p->provider, no)];
        k.state = "paid";
        k.paid_ms = UnixMs(std::chrono::system_clock::now());
        k.delivery = "none (on the statement only)";
      }
      (void)Payments();
      Say("statements: add " + no + " (" + p->provider + "): paid, not notified");
      utils::JsonWriter w(false);
      w.BeginObject().Field("out_trade_no", no).Field("state", "paid").EndObject();
      return Answer(200, w.Take());
    }
    StatementEdit e;
    if (action == "drop") {
      e.drop = true;
    } else if (action == "amount") {
      const std::string& text = parts[2];
      int64_t fen = -1;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fen);
      if (ec != std::errc() || end != text.data() + text.size() || fen < 0) {
        return Answer(400, ErrorJson("the amount is fen, a whole number: " + text));
      }
      e.amount_fen = fen;
    }
    {
      std::lock_guard rows(rows_mu_);
      edits_[no] = e;
    }
    Say("statements: " + action + " " + no);
    utils::JsonWriter w(false);
    w.BeginObject().Field("out_trade_no", no).Field("statement", action).EndObject();
    return Answer(200, w.Take());
  }

  // Plays the payer's device with what the service answered for an Alipay
  // App, mobile or PC web payment: a browser opens the URL, an app posts
  // the order string. The gateway then holds the payment, or says why not.
  testing::GatewayResponse Open(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const bool url = text.starts_with("http://") || text.starts_with("https://");
    if (url && !text.starts_with(alipay_.Url() + "?")) {
      return Answer(400, ErrorJson("not a URL of this sandbox's Alipay gateway (" + alipay_.Url() + ")"));
    }
    pay::HttpRequest req;
    req.method = url ? "GET" : "POST";
    req.url = url ? text : alipay_.Url();
    if (!url) {
      req.headers = {{"Content-Type", "application/x-www-form-urlencoded;charset=utf-8"}};
      req.body = text;
    }
    const size_t before = alipay_.RequestCount();
    auto res = pay::HttpClient().Do(req);
    if (!res) return Answer(502, ErrorJson(res.error().text));
    if (alipay_.RequestCount() == before) return Answer(502, ErrorJson("the Alipay gateway took no request"));
    const auto got = alipay_.Last();
    if (!got.refusal.empty()) return Answer(409, ErrorJson("Alipay refuses it: " + got.refusal));
    const auto method = got.params.find("method");
    const auto no = got.biz.if_contains("out_trade_no");
    utils::JsonWriter w(false);
    w.BeginObject()
        .Field("method", method == got.params.end() ? std::string() : method->second)
        .Field("out_trade_no", no != nullptr && no->is_string() ? std::string(no->as_string()) : std::string())
        .Field("state", "created")
        .EndObject();
    const std::string opened = w.Take();
    Say("opened " + opened);
    return Answer(200, opened);
  }

  // Delivers the notifications in order of their due time, retrying failed
  // ones on the provider's schedule.
  void NotifyLoop() {
    pay::HttpClient http(pay::HttpClientOptions{5000ms, 10000ms, "", 2});
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto next = std::min_element(queue_.begin(), queue_.end(),
                                   [](const Delivery& a, const Delivery& b) { return a.due < b.due; });
      if (next->due > std::chrono::steady_clock::now()) {
        cv_.wait_until(lk, next->due);
        continue;
      }
      Delivery d = std::move(*next);
      queue_.erase(next);
      lk.unlock();
      if (d.held_until) {
        const auto trade = d.provider == "alipay" ? alipay_.Trade(d.out_trade_no) : wechat_.Trade(d.out_trade_no);
        if (trade == testing::GatewayTrade::kPaidAtClose && std::chrono::steady_clock::now() < *d.held_until) {
          lk.lock();
          d.due = std::chrono::steady_clock::now() + 200ms;
          queue_.push_back(std::move(d));
          continue;
        }
        d.held_until.reset();
      }
      ++d.attempt;
      pay::HttpRequest req;
      req.method = "POST";
      req.url = d.url;
      req.headers = d.headers;
      req.body = d.body;
      auto res = http.Do(req);
      // Alipay wants the text "success"; WeChat Pay a 200 or 204.
      const bool ok = res && (d.provider == "alipay" ? res->body == "success" : (res->status == 200 || res->status == 204));
      const std::string answer = res ? std::to_string(res->status) + " " + res->body.substr(0, 200) : res.error().text;
      const auto& schedule = d.provider == "alipay" ? kAlipayRetries : kWechatRetries;
      std::string fate;
      if (ok) {
        fate = "delivered";
      } else if (d.attempt > schedule.size()) {
        fate = "given up after " + std::to_string(d.attempt) + " attempts";
      } else {
        fate = "retry in " + std::to_string(schedule[d.attempt - 1].count()) + "s";
      }
      Say("notification " + std::to_string(d.attempt) + " of " + d.out_trade_no + ": " + answer + " -> " + fate);
      lk.lock();
      if (auto it = known_.find(Key(d.provider, d.out_trade_no)); it != known_.end()) it->second.delivery = fate;
      if (!ok && d.attempt <= schedule.size()) {
        d.due = std::chrono::steady_clock::now() + schedule[d.attempt - 1];
        queue_.push_back(std::move(d));
      }
    }
  }

  const Keys& keys_;
  const fs::path file_;
  testing::AlipayGateway alipay_;
  testing::WechatGateway wechat_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // The statements' view of the payments (a copy the gateways read under their
  // locks) and its edits by out_trade_no; rows_mu_ is taken last, under no other lock's holder's calls.
  std::mutex rows_mu_;
  std::vector<Payment> held_;
  std::map<std::string, StatementEdit> edits_;
  std::map<std::string, Payment> known_;  // by Key(provider, out_trade_no): every payment seen, in this run or before
  std::map<std::string, int64_t> refunded_;  // fen refunded so far in this run, by out_trade_no
  uint64_t seq_ = 0;
  std::string saved_;  // what file_ holds
  std::deque<Delivery> queue_;
  std::thread notifier_;
  testing::GatewayHttp control_;  // last: stopped first, before what its handler uses
};

// Stores (or replaces) the sample sub-merchant the multi-merchant subjects find by its key.
utils::Result<void> StoreSampleSeller(const std::string& uri) {
  auto mongo = db::createMongo(uri);
  if (!mongo) return std::unexpected(mongo.error());
  auto coll = (*mongo)->GetCollection("multi-sellers");
  const std::string doc = std::string(R"({"key":")") + std::string(kSellerKey) +
                          R"(","alipaySellerId":"2088000000000007","alipayAuthToken":")" + std::string(kAuthToken) +
                          R"(","wechatSellerId":")" + std::string(kWechatSubMchId) + R"("})";
  const std::string filter = std::string(R"({"key":")") + std::string(kSellerKey) + R"("})";
  bson_error_t err;
  auto parse = [&err](const std::string& j) {
    return codec::BsonPtr(bson_new_from_json(reinterpret_cast<const uint8_t*>(j.data()), static_cast<ssize_t>(j.size()), &err));
  };
  codec::BsonPtr d = parse(doc), f = parse(filter), opts = parse(R"({"upsert":true})");
  if (!d || !f || !opts) return utils::Fail(std::string("sample seller: ") + err.message);
  if (!mongoc_collection_replace_one(coll.get(), f.get(), d.get(), opts.get(), nullptr, &err)) {
    return utils::Fail(std::string("storing the sample seller in multi-sellers: ") + err.message);
  }
  return utils::Ok();
}

struct Options {
  std::string command = "serve";
  std::string trade_no;  // for open: the order string or URL
  std::vector<std::string> statement;  // for statement: the change and its arguments
  fs::path dir = ".stack/sandbox";
  std::string service_url = "http://127.0.0.1:8080";
  std::string shop = "demo-shop";
  std::string conf;
  std::string out;
  std::string mongo;
  std::string amount;  // of a refund, in fen
  std::string provider;  // of the payment acted on, for an order asked of both
};

int Serve(const Options& o) {
  fs::create_directories(o.dir);
  fs::permissions(o.dir, fs::perms::owner_all);
  const Keys keys = LoadOrMakeKeys(o.dir);
  auto files = keys.pki.WriteFiles((o.dir / "pki").string());
  fs::permissions(files.at("merchant_key"), fs::perms::owner_read | fs::perms::owner_write);

  // The sandbox ends on SIGINT or SIGTERM, taken here by the main thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The credentials go to the shop the configuration selects.
  YAML::Node conf;
  std::string shop = o.shop;
  if (!o.conf.empty()) {
    conf = YAML::LoadFile(o.conf);
    if (conf["ShopName"] && conf["ShopName"].IsScalar() && !conf["ShopName"].Scalar().empty()) {
      shop = conf["ShopName"].Scalar();
    }
  }
  // The page keeps its address across runs (a bookmark, an open tab).
  int page_port = 0;
  if (const std::string kept = ReadText(o.dir / "port"); !kept.empty()) {
    (void)std::from_chars(kept.data(), kept.data() + kept.size(), page_port);
  }
  Sandbox sandbox(keys, o.dir / "payments.json", page_port);
  if (page_port != 0 && sandbox.ControlPort() != page_port) {
    Say("the page's port " + std::to_string(page_port) + " is taken: it moves to " + std::to_string(sandbox.ControlPort()));
  }
  WritePrivate(o.dir / "port", std::to_string(sandbox.ControlPort()) + "\n");
  const Endpoints e{sandbox.AlipayUrl(), sandbox.WechatUrl(), o.service_url, shop, sandbox.ControlUrl()};
  const YAML::Node creds = Credentials(keys, files, e);
  WritePrivate(o.dir / "app.sandbox.yaml", "# The sandbox's provider credentials for the shop " + shop +
                                               "; written at every start.\n" + Emit(creds));
  if (!o.conf.empty()) {
    if (HasCredentials(conf)) {
      Say(o.conf + " holds provider credentials of its own: they are used, not the sandbox's");
      std::error_code ec;
      fs::remove(o.out, ec);
    } else {
      conf["Single"] = creds["Single"];
      conf["Multi"] = creds["Multi"];
      WritePrivate(o.out, "# " + o.conf + " with the sandbox's provider credentials.\n" + Emit(conf));
    }
  }
  if (!o.mongo.empty()) {
    if (auto r = StoreSampleSeller(o.mongo); !r) return Fail(r.error().text, 2);
  }
  WritePrivate(o.dir / "url", sandbox.ControlUrl() + "\n");
  Say("Alipay gateway " + e.alipay_gateway + ", WeChat Pay gateway " + e.wechat_base);
  Say("payments page " + sandbox.ControlUrl() + "/ ; sample sub-merchant \"" + std::string(kSellerKey) + "\"");
  Say("ready");
  int sig = 0;
  sigwait(&set, &sig);
  std::error_code ec;
  fs::remove(o.dir / "url", ec);
  return 0;
}

// Asks the running sandbox of the folder.
int Client(const Options& o) {
  std::string url = ReadText(o.dir / "url");
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  if (url.empty()) return Fail("no sandbox is running with the folder " + o.dir.string() + " (start: sandbox serve)");
  pay::HttpClient http;
  pay::HttpRequest req;
  if (o.command == "list") {
    req.url = url + "/payments";
  } else if (o.command == "statement") {
    req.method = "POST";
    req.url = url + "/statement";
    for (const auto& part : o.statement) req.url += "/" + part;
  } else if (o.command == "open") {
    req.method = "POST";
    req.url = url + "/open";
    req.body = o.trade_no;
  } else {
    req.method = "POST";
    req.url = url + "/payments/" + o.trade_no + "/" + o.command;
    if (!o.provider.empty()) req.url += "?provider=" + o.provider;
    if (o.command == "refund") req.body = o.amount;
  }
  auto res = http.Do(req);
  if (!res) return Fail("the sandbox at " + url + " does not answer: " + res.error().text);
  if (res->status != 200) {
    std::string text = res->body;
    if (auto j = utils::ParseJson(res->body); j && j->is_object() && j->as_object().contains("error")) {
      text = std::string(j->as_object().at("error").as_string());
    }
    return Fail(text);
  }
  std::printf("%s\n", res->body.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (!arg.starts_with("-")) {
      positional.push_back(arg);
      continue;
    }
    auto option = tools::TakeOption(argc, argv, i);
    if (!option) {
      std::fprintf(stderr, "sandbox: %s wants a value\n%s", arg.c_str(), kUsage.data());
      return 2;
    }
    const auto& [name, value] = *option;
    if (name == "dir") o.dir = value;
    else if (name == "service-url") o.service_url = value;
    else if (name == "shop") o.shop = value;
    else if (name == "conf") o.conf = value;
    else if (name == "out") o.out = value;
    else if (name == "mongo") o.mongo = value;
    else if (name == "amount") o.amount = value;
    else if (name == "provider") o.provider = value;
    else {
      std::fprintf(stderr, "sandbox: unknown option %s\n%s", arg.c_str(), kUsage.data());
      return 2;
    }
  }
  if (!positional.empty()) o.command = positional[0];
  const bool with_no = o.command == "pay" || o.command == "pay-at-close" || o.command == "close" ||
                       o.command == "refund" || o.command == "open";
  const bool statement = o.command == "statement";
  const size_t want = with_no ? 2 : statement ? 4 : 1;
  if ((positional.size() > want) || (with_no && positional.size() != 2) || (statement && positional.size() < 2) ||
      !(with_no || statement || o.command == "serve" || o.command == "list") || (o.conf.empty() != o.out.empty())) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  if (with_no) o.trade_no = positional[1];
  if (statement) o.statement.assign(positional.begin() + 1, positional.end());
  try {
    return o.command == "serve" ? Serve(o) : Client(o);
  } catch (const std::exception& e) {
    return Fail(e.what(), 2);
  }
}
