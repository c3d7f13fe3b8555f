#include "check/check.hpp"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "conf/app_conf.hpp"
#include "log/rotating_file.hpp"
#include "pay/http_client.hpp"
#include "pay/pay.hpp"
#include "utils/mask.hpp"
#include "utils/printer.hpp"
#include "utils/redis_mask.hpp"

namespace paysvc::check {

namespace {

class Lines {
 public:
  void Add(std::string_view line) {
    text_ += line;
    text_ += '\n';
  }
  // Something that stops the service at start-up.
  void Error(std::string_view what) {
    Add("error: " + std::string(what));
    failed_ = true;
  }
  // Something the service would start with that cannot work as configured.
  void Refuse(std::string_view what) {
    Add("error: " + std::string(what));
    refused_ = true;
  }
  // A warning that still fails the check.
  void Weak(std::string_view what) {
    Add("warning: " + std::string(what));
    refused_ = true;
  }
  Report Finish() {
    if (failed_) Add("the service would not start");
    else if (refused_) Add("the service would start, but not as configured: the check refuses it");
    else Add("the service would start");
    return Report{std::move(text_), failed_ || refused_ ? 2 : 0};
  }

 private:
  std::string text_;
  bool failed_ = false;
  bool refused_ = false;
};

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The entry of the list that the shop selects, the way start-up selects it.
template <class Entry>
int SelectedIndex(const std::vector<Entry>& entries, const std::string& shop) {
  for (size_t k = 0; k < entries.size(); ++k) {
    if (entries[k].Name == shop) return static_cast<int>(k);
  }
  return -1;
}

template <class Entry>
void ReportEntry(Lines& out, const char* list, const std::vector<Entry>& entries, const std::string& shop) {
  const int selected = SelectedIndex(entries, shop);
  out.Add(std::string(list) + ": " +
          (selected < 0 ? "no entry has the Name " + Quoted(shop)
                        : std::string(list) + "[" + std::to_string(selected) + "]"));
  for (size_t k = 0; k < entries.size(); ++k) {
    if (static_cast<int>(k) == selected) continue;
    out.Add("unused setting: " + std::string(list) + "[" + std::to_string(k) + "] (Name " +
            Quoted(entries[k].Name) + (entries[k].Name == shop ? " again: the first one is used)" : " is not the shop)"));
  }
}

// Keys the service ignores, and settings it reads and does not use.
void ReportKeys(Lines& out, const conf::KeyReport& keys) {
  for (const auto& k : keys.Unknown) out.Add("unknown setting: " + k + " (ignored)");
  for (const auto& k : keys.Matched) {
    if (conf::IsUnusedSetting(k)) out.Add("unused setting: " + k + " (accepted and not used)");
  }
}

void ReportPort(Lines& out, int64_t port) {
  out.Add("port: " + std::to_string(port));
  if (port < 0 || port > 65535) out.Error("Port " + std::to_string(port) + " is not a TCP port: the HTTP server cannot listen");
  else if (port == 0) out.Add("warning: Port is 0: the HTTP server would listen on a port the system picks");
  else if (port < 1024) out.Add("warning: Port " + std::to_string(port) + " is below 1024: the unprivileged system service cannot listen on it");
}

// The user whose rights the file checks stand for: run the check as the
// service's user to learn what the service may read and write.
void ReportUser(Lines& out) {
  const uid_t uid = ::geteuid();
  std::string name = "uid " + std::to_string(uid);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    name = std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  out.Add("checked as: " + name + ", group " + std::to_string(::getegid()));
}

// Each address of the list the bus library is given, as it splits it.
void ReportNats(Lines& out, const std::string& nats, const std::string& source) {
  out.Add("nats: " + (nats.empty() ? std::string("(empty: the bus library's local default)") : utils::MaskUrlPassword(nats)));
  for (size_t start = 0; !nats.empty() && start <= nats.size();) {
    size_t comma = nats.find(',', start);
    if (comma == std::string::npos) comma = nats.size();
    std::string url = nats.substr(start, comma - start);
    start = comma + 1;
    while (!url.empty() && url.front() == ' ') url.erase(0, 1);
    while (!url.empty() && url.back() == ' ') url.pop_back();
    if (url.empty()) continue;
    // A bare host:port is a nats:// address to the bus library.
    const std::string full = url.find("://") == std::string::npos ? "nats://" + url : url;
    if (auto ok = pay::CheckUrl(full, {"nats", "tls"}); !ok) {
      out.Error(source + " " + Quoted(utils::MaskUrlPassword(url)) + ": " + ok.error().text + ": the bus cannot connect");
    }
  }
}

// "host:port" as the operations listener takes it: an IP address (or
// nothing, for every interface) and a TCP port.
void ReportOpsListen(Lines& out, const std::string& listen, int64_t port) {
  if (listen.empty()) return;
  out.Add("ops: " + listen);
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return out.Error("Ops.Listen " + Quoted(listen) + " is not host:port: the operations listener cannot listen");
  std::string host = listen.substr(0, colon);
  const std::string_view digits = std::string_view(listen).substr(colon + 1);
  int64_t ops_port = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ops_port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || ops_port < 0 || ops_port > 65535) {
    return out.Error("Ops.Listen " + Quoted(listen) + ": " + Quoted(digits) +
                     " is not a TCP port (0 to 65535): the operations listener cannot listen");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char addr[16];
  if (!host.empty() && ::inet_pton(AF_INET, host.c_str(), addr) != 1 && ::inet_pton(AF_INET6, host.c_str(), addr) != 1) {
    return out.Error("Ops.Listen " + Quoted(listen) + ": " + Quoted(host) +
                     " is not an IP address (names are not resolved): the operations listener cannot listen");
  }
  if (ops_port != 0 && ops_port == port) {
    out.Error("Ops.Listen " + Quoted(listen) + " takes the port of Port: one of the two listeners cannot listen");
  }
}

void ReportLog(Lines& out, const conf::LogConf& log) {
  const std::string path = log.FileName.empty() ? log::RotatingFile::DefaultPath() : log.FileName;
  out.Add("log: " + path);
  if (auto ok = log::RotatingFile::CheckWritable(path); !ok) {
    out.Error("Log.FileName: " + ok.error().text + ": the service would stop at start-up");
  }
}

// The key signs the tokens of the pay point routes: the example's is public,
// and a short one can be guessed.
constexpr std::string_view kExampleJwtKey = "local-dev-k1";
constexpr size_t kMinJwtKeyBytes = 32;

void ReportJwtKey(Lines& out, const std::string& key, bool allow) {
  if (key.empty()) return out.Error("Jwt.Key is empty: the service would stop with \"JWT Error:secret key is required\"");
  std::string why;
  if (key == kExampleJwtKey) why = "Jwt.Key is the example's: anyone who read the example can sign tokens";
  else if (key.size() < kMinJwtKeyBytes) why = "Jwt.Key is " + std::to_string(key.size()) + " bytes long: a short key can be guessed";
  if (why.empty()) return;
  why += "; give it " + std::to_string(kMinJwtKeyBytes) + " random bytes or more";
  if (allow) out.Add("warning: " + why + " (allowed by -allow-example-key)");
  else out.Weak(why + " (-allow-example-key accepts it for a local run)");
}

void ReportMongoRedis(Lines& out) {
  const char* mongo = std::getenv("MONGO");
  out.Add(mongo && *mongo ? "mongo: " + utils::MaskMongoPassword(mongo) + " (the variable MONGO)"
                          : std::string("mongo: from the configuration service (key \"mongo\"), not checked here"));
  const char* redis = std::getenv("REDIS");
  out.Add(redis && *redis ? "redis: " + utils::MaskRedisPassword(redis) + " (the variable REDIS)"
                          : std::string("redis: from the configuration service (key \"redis\"), not checked here"));
}

// The selected entry's addresses that the providers are handed or called at.
void ReportUrls(Lines& out, const std::string& where, std::initializer_list<std::pair<const char*, const std::string*>> urls) {
  for (const auto& [name, url] : urls) {
    if (url->empty()) continue;
    if (auto ok = pay::CheckUrl(*url); !ok) {
      out.Refuse(where + "." + name + " " + Quoted(utils::MaskUrlPassword(*url)) + ": " + ok.error().text);
    }
  }
}

}  // namespace

Report CheckConfiguration(const conf::Options& options) {
  Lines out;
  out.Add("configuration: " + options.conf);
  ReportUser(out);
  auto content = conf::ReadConfFile(options.conf, /*quiet=*/true);
  if (!content) {
    out.Error(content.error().text);
    return out.Finish();
  }
  conf::KeyReport keys;
  auto loaded = conf::ParseConf(*content, &keys);
  if (!loaded) {
    out.Error(loaded.error().text);
    ReportKeys(out, keys);
    return out.Finish();
  }
  const conf::AppConf& conf = *loaded;

  // The same overrides as start-up: the variable, then the options.
  std::string nats = conf.Nats.Url;
  std::string nats_source = "Nats.Url";
  if (const char* env = std::getenv("NATS"); env && *env) {
    nats = env;
    nats_source = "the variable NATS";
  }
  if (!options.nats.empty()) {
    nats = options.nats;
    nats_source = "-nats";
  }
  ReportNats(out, nats, nats_source);
  const int64_t port = options.port > 0 ? static_cast<int32_t>(options.port) : conf.Port;
  ReportPort(out, port);
  ReportOpsListen(out, conf.Ops.Listen, port);
  ReportLog(out, conf.Log);
  ReportJwtKey(out, conf.Jwt.Key, options.allow_example_key);
  ReportMongoRedis(out);

  out.Add("shop: " + Quoted(conf.ShopName));
  ReportEntry(out, "Single", conf.Single, conf.ShopName);
  ReportEntry(out, "Multi", conf.Multi, conf.ShopName);
  const int single = SelectedIndex(conf.Single, conf.ShopName);
  const int multi = SelectedIndex(conf.Multi, conf.ShopName);
  const auto reports = pay::CheckPay(conf);
  for (size_t k = 0; k < reports.size(); ++k) {
    const auto& c = reports[k];
    out.Add(c.Name + ": " + (c.Enabled() ? "enabled" : "disabled"));
    for (const auto& p : c.Problems) out.Add("  " + p);
    for (const auto& n : c.Notes) out.Add("  " + n);
    for (const auto& f : c.Faults) out.Refuse(c.Name + ": " + f);
    // Settings left empty leave a provider off on purpose; settings given are meant to work.
    if (c.Configured && !c.Enabled()) out.Refuse(c.Name + ": its settings are given but it would be disabled (the reasons above)");
    // CheckPay's order: single Alipay, single WeChat Pay, multi Alipay, multi WeChat Pay.
    const bool is_single = k < 2, is_alipay = k % 2 == 0;
    const int entry = is_single ? single : multi;
    if (entry < 0) continue;
    const std::string where = std::string(is_single ? "Single[" : "Multi[") + std::to_string(entry) + "]." +
                              (is_alipay ? "AliPay" : "WechatPay");
    if (is_single && is_alipay) {
      const auto& a = conf.Single[entry].AliPay;
      ReportUrls(out, where, {{"NotifyUrl", &a.NotifyUrl}, {"ReturnUrl", &a.ReturnUrl}, {"GatewayUrl", &a.GatewayUrl}});
    } else if (is_single) {
      const auto& w = conf.Single[entry].WechatPay;
      ReportUrls(out, where, {{"NotifyUrl", &w.NotifyUrl}, {"BaseUrl", &w.BaseUrl}});
    } else if (is_alipay) {
      const auto& a = conf.Multi[entry].AliPay;
      ReportUrls(out, where, {{"NotifyUrl", &a.NotifyUrl}, {"ReturnUrl", &a.ReturnUrl}, {"GatewayUrl", &a.GatewayUrl}});
    } else {
      const auto& w = conf.Multi[entry].WechatPay;
      ReportUrls(out, where, {{"NotifyUrl", &w.NotifyUrl}, {"BaseUrl", &w.BaseUrl}});
    }
  }
  ReportKeys(out, keys);
  return out.Finish();
}

int RunCheck(const conf::Options& options) {
  const Report r = CheckConfiguration(options);
  (void)utils::WriteAll(1, r.Text);
  return r.Status;
}

}  // namespace paysvc::check
