#include "conf/app_conf.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "log/logger.hpp"
#include "utils/hex.hpp"
#include "utils/mask.hpp"
#include "utils/printer.hpp"

namespace paysvc::conf {

namespace {

// Field lists, in declaration order; the decoder matches keys against these names.
template <class V> void Fields(JwtConf& r, V&& v) {
  v("Realm", r.Realm); v("Key", r.Key); v("TimeoutHour", r.TimeoutHour);
}
template <class V> void Fields(LogConf& r, V&& v) {
  v("FileName", r.FileName); v("Level", r.Level); v("ServiceName", r.ServiceName);
}
template <class V> void Fields(DebugConf& r, V&& v) {
  v("UserId", r.UserId); v("UserPhone", r.UserPhone); v("UserRole", r.UserRole);
}
template <class V> void Fields(NatsConf& r, V&& v) {
  v("Url", r.Url); v("MaxReconnect", r.MaxReconnect); v("ReconnDelaySecond", r.ReconnDelaySecond);
  v("StreamReplicas", r.StreamReplicas);
  v("MaxInFlight", r.MaxInFlight);
  v("RequestCapSecond", r.RequestCapSecond);
  v("DuplicateWindowHour", r.DuplicateWindowHour); v("DuplicateWindowSecond", r.DuplicateWindowSecond);
}
template <class V> void Fields(SyncConf& r, V&& v) {
  v("Enabled", r.Enabled); v("FirstCheckSecond", r.FirstCheckSecond); v("BackoffSecond", r.BackoffSecond);
  v("MaxBackoffSecond", r.MaxBackoffSecond); v("ExpiryMarginSecond", r.ExpiryMarginSecond);
  v("BatchSize", r.BatchSize); v("ScanSecond", r.ScanSecond);
  v("ClockMarginSecond", r.ClockMarginSecond); v("RetentionDay", r.RetentionDay);
}
template <class V> void Fields(LedgerConf& r, V&& v) { v("RefundDuplicates", r.RefundDuplicates); }
template <class V> void Fields(ReconcileConf& r, V&& v) {
  v("Enabled", r.Enabled); v("At", r.At); v("RetryMinute", r.RetryMinute);
}
template <class V> void Fields(MongoConf& r, V&& v) { v("ServerSelectionTimeoutMS", r.ServerSelectionTimeoutMS); }
template <class V> void Fields(OpsConf& r, V&& v) { v("Listen", r.Listen); v("Metrics", r.Metrics); }
template <class V> void Fields(HttpConf& r, V&& v) {
  v("IoThreads", r.IoThreads); v("Workers", r.Workers); v("AllowedOrigins", r.AllowedOrigins);
}
template <class V> void Fields(SingleAliPayParams& r, V&& v) {
  v("AppId", r.AppId); v("PrivateKey", r.PrivateKey); v("IsProd", r.IsProd);
  v("ReturnUrl", r.ReturnUrl); v("NotifyUrl", r.NotifyUrl); v("AppCertPath", r.AppCertPath);
  v("AliPayRootCertPath", r.AliPayRootCertPath); v("AliPayPublicCertPath", r.AliPayPublicCertPath);
  v("AliPayPublicKey", r.AliPayPublicKey); v("GatewayUrl", r.GatewayUrl);
}
template <class V> void Fields(SingleWechatPayParams& r, V&& v) {
  v("AppId", r.AppId); v("MchId", r.MchId); v("SerialNo", r.SerialNo);
  v("ApiV3Key", r.ApiV3Key); v("PrivateKey", r.PrivateKey); v("NotifyUrl", r.NotifyUrl);
  v("BaseUrl", r.BaseUrl); v("PublicKeyId", r.PublicKeyId); v("PublicKeyPath", r.PublicKeyPath);
  v("PlatformCertificates", r.PlatformCertificates);
}
template <class V> void Fields(SinglePayParams& r, V&& v) {
  v("Name", r.Name); v("AliPay", r.AliPay); v("WechatPay", r.WechatPay);
}
template <class V> void Fields(MultiAliPayParams& r, V&& v) {
  v("AppId", r.AppId); v("SellerId", r.SellerId); v("AppAuthToken", r.AppAuthToken);
  v("PrivateKey", r.PrivateKey); v("IsProd", r.IsProd); v("ReturnUrl", r.ReturnUrl);
  v("NotifyUrl", r.NotifyUrl); v("AppCertPath", r.AppCertPath);
  v("AliPayRootCertPath", r.AliPayRootCertPath); v("AliPayPublicCertPath", r.AliPayPublicCertPath);
  v("AliPayPublicKey", r.AliPayPublicKey); v("GatewayUrl", r.GatewayUrl);
}
template <class V> void Fields(MultiWechatPayParams& r, V&& v) {
  v("AppId", r.AppId); v("MchId", r.MchId); v("SubMchId", r.SubMchId); v("SerialNo", r.SerialNo);
  v("ApiV3Key", r.ApiV3Key); v("PrivateKey", r.PrivateKey); v("NotifyUrl", r.NotifyUrl);
  v("BaseUrl", r.BaseUrl); v("PublicKeyId", r.PublicKeyId); v("PublicKeyPath", r.PublicKeyPath);
  v("PlatformCertificates", r.PlatformCertificates);
}
template <class V> void Fields(MultiPayParam& r, V&& v) {
  v("Name", r.Name); v("AliPay", r.AliPay); v("WechatPay", r.WechatPay);
}
template <class V> void Fields(AppConf& r, V&& v) {
  v("Port", r.Port); v("Name", r.Name); v("ShopName", r.ShopName); v("Version", r.Version);
  v("Ssl", r.Ssl); v("SslCert", r.SslCert); v("SslKey", r.SslKey); v("Jwt", r.Jwt); v("Log", r.Log);
  v("Debug", r.Debug); v("Nats", r.Nats); v("Mongo", r.Mongo); v("Http", r.Http); v("Sync", r.Sync); v("Ops", r.Ops);
  v("Ledger", r.Ledger); v("Reconcile", r.Reconcile);
  v("Single", r.Single); v("Multi", r.Multi);
  v("SessionKey", r.SessionKey);
}

struct AnyField {
  template <class T> void operator()(std::string_view, T&) const {}
};
template <class R>
concept Record = requires(R& r) { Fields(r, AnyField{}); };

template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k]))) {
      return false;
    }
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Scalar: return "a scalar";
    default: return "nothing";
  }
}

// Digits with an optional sign and base prefix; '_' may separate digits.
std::optional<__int128> ParseInteger(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  __int128 v = 0;
  constexpr __int128 kLimit = static_cast<__int128>(std::numeric_limits<uint64_t>::max()) + 1;
  for (char c : s) {
    if (c == '_') continue;
    const int d = utils::HexDigit(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * base + d;
    if (v > kLimit) return kLimit;  // out of every range we fill
  }
  return neg ? -v : v;
}

// A number written as a float whose value is integral ("8080.0", "1e3").
std::optional<__int128> ParseIntegralFloat(const std::string& s) {
  if (s.find_first_of(".eE") == std::string::npos) return std::nullopt;
  double d = 0;
  const char* end = s.data() + s.size();
  const char* begin = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, end, d);
  if (ec != std::errc() || ptr != end || !std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  if (std::fabs(d) > 1.8e19) return static_cast<__int128>(std::numeric_limits<uint64_t>::max()) + 1;
  return static_cast<__int128>(d);
}

class Decoder {
 public:
  std::vector<std::string> errors;
  KeyReport* keys = nullptr;  // filled when the caller asks which keys were there

  template <class T>
  void Decode(const YAML::Node& n, const std::string& path, T& out) {
    if (!n.IsDefined() || n.IsNull()) return;  // keeps the field as it is
    if constexpr (std::is_same_v<T, std::string>) {
      if (!n.IsScalar()) return Fail(path, "expected a text, got " + std::string(KindName(n)));
      out = n.Scalar();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!n.IsScalar()) return Fail(path, "expected a boolean, got " + std::string(KindName(n)));
      DecodeBool(n.Scalar(), path, out);
    } else if constexpr (std::is_integral_v<T>) {
      if (!n.IsScalar()) return Fail(path, "expected an integer, got " + std::string(KindName(n)));
      DecodeInt(n.Scalar(), path, out);
    } else if constexpr (IsVector<T>::value) {
      DecodeList(n, path, out);
    } else {
      static_assert(Record<T>);
      DecodeRecord(n, path, out);
    }
  }

 private:
  static std::string Join(const std::string& path, std::string_view name) {
    return path.empty() ? std::string(name) : path + "." + std::string(name);
  }

  void Fail(const std::string& path, const std::string& what) {
    errors.push_back("'" + (path.empty() ? std::string("(top level)") : path) + "' " + what);
  }

  template <class R>
  void DecodeRecord(const YAML::Node& n, const std::string& path, R& out) {
    if (!n.IsMap()) return Fail(path, "expected a mapping, got " + std::string(KindName(n)));
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) continue;  // a key no field can have
      const std::string& key = it->first.Scalar();
      bool matched = false;
      Fields(out, [&](std::string_view name, auto& field) {
        if (matched || !EqualFold(name, key)) return;
        matched = true;
        const std::string field_path = Join(path, name);
        if (keys) keys->Matched.push_back(field_path);
        Decode(it->second, field_path, field);
      });
      if (!matched && keys) keys->Unknown.push_back(Join(path, key));
    }
  }

  template <class T>
  void DecodeList(const YAML::Node& n, const std::string& path, std::vector<T>& out) {
    if (n.IsMap()) {  // a single entry written without the list
      out.clear();
      Decode(n, path + "[0]", out.emplace_back());
      return;
    }
    if (!n.IsSequence()) return Fail(path, "expected a list, got " + std::string(KindName(n)));
    out.clear();
    for (size_t k = 0; k < n.size(); ++k) Decode(n[k], path + "[" + std::to_string(k) + "]", out.emplace_back());
  }

  template <class T>
  void DecodeInt(const std::string& s, const std::string& path, T& out) {
    std::optional<__int128> v;
    const std::string lower = Lower(s);
    if (s.empty()) v = 0;
    else if (lower == "true") v = 1;
    else if (lower == "false") v = 0;
    else if (!(v = ParseInteger(s))) v = ParseIntegralFloat(s);
    const std::string type = std::to_string(sizeof(T) * 8) + "-bit integer";
    if (!v) return Fail(path, "cannot parse \"" + s + "\" as a " + type);
    if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
      return Fail(path, "value \"" + s + "\" is out of range for a " + type);
    }
    out = static_cast<T>(*v);
  }

  void DecodeBool(const std::string& s, const std::string& path, bool& out) {
    const std::string v = Lower(s);
    if (v == "true" || v == "t" || v == "yes" || v == "y" || v == "on") {
      out = true;
    } else if (v == "false" || v == "f" || v == "no" || v == "n" || v == "off" || v.empty()) {
      out = false;
    } else if (auto i = ParseInteger(s)) {
      out = *i != 0;
    } else {
      Fail(path, "cannot parse \"" + s + "\" as a boolean");
    }
  }
};

std::string ErrnoText(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

}  // namespace

utils::Result<AppConf> ParseConf(std::string_view yaml, KeyReport* keys) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return utils::Fail(e.what());
  }
  AppConf conf;
  Decoder d;
  d.keys = keys;
  d.Decode(root, "", conf);
  if (!d.errors.empty()) {
    std::string text = std::to_string(d.errors.size()) + " error(s) decoding:";
    for (const auto& e : d.errors) text += " * " + e;
    return utils::Fail(std::move(text));
  }
  return conf;
}

utils::Result<AppConf> LoadConfFile(const std::string& path) {
  auto content = ReadConfFile(path);
  if (!content) return std::unexpected(content.error());
  return ParseConf(*content);
}

utils::Result<std::string> ReadConfFile(const std::string& path, bool quiet) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (!quiet) log::Errorf("can not open file:%s", path);
    return utils::Fail("open " + path + ": " + ErrnoText(err), err);
  }
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return utils::Fail("read " + path + ": " + ErrnoText(err), err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

bool IsUnusedSetting(std::string_view path) {
  static constexpr std::string_view kUnused[] = {
      "Name", "Version", "Ssl", "SslCert", "SslKey", "Jwt.Realm", "Jwt.TimeoutHour",
      "Multi.AliPay.SellerId", "Multi.AliPay.AppAuthToken",
  };
  std::string generic;  // the path without list indices
  for (size_t k = 0; k < path.size(); ++k) {
    if (path[k] == '[') {
      k = path.find(']', k);
      if (k == std::string_view::npos) break;
      continue;
    }
    generic += path[k];
  }
  for (auto u : kUnused) {
    if (EqualFold(generic, u)) return true;
  }
  return false;
}

utils::Result<std::shared_ptr<AppConf>> NewAppConf(const std::string& path) {
  auto loaded = LoadConfFile(path);
  if (!loaded) return std::unexpected(loaded.error());
  auto conf = std::make_shared<AppConf>(std::move(*loaded));
  (void)log::NewLoggerSugar(conf->Log.ServiceName, conf->Log.FileName, conf->Log.Level);
  const char* env = std::getenv("NATS");
  const std::string nats = env ? env : "";
  if (!nats.empty()) conf->Nats.Url = nats;
  utils::Println("pay Env NATS=>", utils::MaskUrlPassword(nats));
  utils::Println("pay NATS ADDR => ", utils::MaskUrlPassword(conf->Nats.Url));
  return conf;
}

std::optional<SinglePayParams> GetSinglePayConfig(const AppConf& conf) {
  for (const auto& p : conf.Single) {
    if (p.Name == conf.ShopName) return p;
  }
  return std::nullopt;
}

std::optional<MultiPayParam> GetMultiPayConfig(const AppConf& conf) {
  for (const auto& p : conf.Multi) {
    if (p.Name == conf.ShopName) return p;
  }
  return std::nullopt;
}

}  // namespace paysvc::conf
