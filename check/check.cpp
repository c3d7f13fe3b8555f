#include "check/check.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "conf/app_conf.hpp"
#include "pay/pay.hpp"
#include "utils/mask.hpp"
#include "utils/printer.hpp"

namespace paysvc::check {

namespace {

class Lines {
 public:
  void Add(std::string_view line) {
    text_ += line;
    text_ += '\n';
  }
  void Error(std::string_view what) {
    Add("error: " + std::string(what));
    failed_ = true;
  }
  Report Finish() {
    Add(failed_ ? "the service would not start" : "the service would start");
    return Report{std::move(text_), failed_ ? 2 : 0};
  }

 private:
  std::string text_;
  bool failed_ = false;
};

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The entry of the list that the shop selects, the way start-up selects it.
template <class Entry>
void ReportEntry(Lines& out, const char* list, const std::vector<Entry>& entries, const std::string& shop) {
  int selected = -1;
  for (size_t k = 0; k < entries.size(); ++k) {
    if (entries[k].Name == shop) {
      selected = static_cast<int>(k);
      break;
    }
  }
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

}  // namespace

Report CheckConfiguration(const conf::Options& options) {
  Lines out;
  out.Add("configuration: " + options.conf);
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
  if (const char* env = std::getenv("NATS"); env && *env) nats = env;
  if (!options.nats.empty()) nats = options.nats;
  out.Add("nats: " + (nats.empty() ? std::string("(empty: the bus library's local default)") : utils::MaskUrlPassword(nats)));
  ReportPort(out, options.port > 0 ? static_cast<int32_t>(options.port) : conf.Port);
  if (conf.Jwt.Key.empty()) out.Error("Jwt.Key is empty: the service would stop with \"JWT Error:secret key is required\"");

  out.Add("shop: " + Quoted(conf.ShopName));
  ReportEntry(out, "Single", conf.Single, conf.ShopName);
  ReportEntry(out, "Multi", conf.Multi, conf.ShopName);
  for (const auto& c : pay::CheckPay(conf)) {
    out.Add(c.Name + ": " + (c.Enabled() ? "enabled" : "disabled"));
    for (const auto& p : c.Problems) out.Add("  " + p);
    for (const auto& n : c.Notes) out.Add("  " + n);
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
