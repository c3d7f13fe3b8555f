// A configuration service for development and tests: answers
// "request.configer", "request.configer.dev" and "set.configer" from a file
// of keys, with set values kept in memory until the process ends.
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "comm/nats_bus.hpp"
#include "comm/nats_config.hpp"
#include "comm/signal_task.hpp"
#include "tools/option.hpp"
#include "utils/error.hpp"

namespace {

using namespace paysvc;

constexpr std::string_view kUsage =
    "usage: configer [-nats URL] [-file FILE] [-mongo URI] [-redis ADDR#DB] [-set KEY=VALUE]...\n"
    "  -nats   NATS server (default nats://127.0.0.1:4222)\n"
    "  -file   YAML or JSON of keys: KEY: {value: V, dev: D} or KEY: V\n"
    "  -mongo  the value and development value of the key \"mongo\"\n"
    "  -redis  the value and development value of the key \"redis\"\n"
    "  -set    the value and development value of KEY (repeatable)\n";

struct Entry {
  std::string value;
  std::string dev;  // empty: the normal value is the development value too
};

class Store {
 public:
  void Put(const std::string& key, Entry e) {
    std::lock_guard lock(mu_);
    values_[key] = std::move(e);
  }

  utils::Result<std::string> Get(const std::string& key, bool dev) {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return utils::Fail("configer: no value for key " + key);
    if (dev && !it->second.dev.empty()) return it->second.dev;
    if (it->second.value.empty()) return utils::Fail("configer: no value for key " + key);
    return it->second.value;
  }

  // A set request fills one of the two values; the other stays as it was.
  void Set(const comm::SetConfiger& s) {
    std::lock_guard lock(mu_);
    auto& e = values_[s.Name];
    if (!s.Value.empty()) e.value = s.Value;
    if (!s.DevValue.empty()) e.dev = s.DevValue;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Entry> values_;
};

utils::Result<void> LoadFile(const std::string& path, Store& store) {
  // yaml-cpp throws on a file it cannot read and on a key or value that is
  // not a text (a list as "value", a mapping as a key).
  try {
    const YAML::Node root = YAML::LoadFile(path);
    if (root.IsNull()) return utils::Ok();
    if (!root.IsMap()) return utils::Fail("configer: " + path + " is not a mapping of keys");
    for (const auto& kv : root) {
      const auto key = kv.first.as<std::string>();
      const auto& v = kv.second;
      Entry e;
      if (v.IsScalar()) {
        e.value = v.as<std::string>();
      } else if (v.IsMap()) {
        if (v["value"]) e.value = v["value"].as<std::string>();
        if (v["dev"]) e.dev = v["dev"].as<std::string>();
      } else {
        return utils::Fail("configer: key " + key + " in " + path + " is neither a text nor {value, dev}");
      }
      store.Put(key, std::move(e));
    }
  } catch (const YAML::Exception& e) {
    return utils::Fail("configer: cannot read " + path + ": " + e.what());
  }
  return utils::Ok();
}

int Fail(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string nats(comm::kDefaultNatsUrl);
  Store store;
  // The file first, then the options in their order, so options win.
  std::string file;
  std::vector<std::pair<std::string, std::string>> overrides;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    auto option = arg.starts_with("-") ? tools::TakeOption(argc, argv, i) : std::nullopt;
    if (!option) {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
    const auto& [name, value] = *option;
    if (name == "nats") {
      nats = value;
    } else if (name == "file") {
      file = value;
    } else if (name == "mongo") {
      overrides.emplace_back("mongo", value);
    } else if (name == "redis") {
      overrides.emplace_back("redis", value);
    } else if (name == "set") {
      const auto at = value.find('=');
      if (at == std::string::npos || at == 0) return Fail("configer: -set wants KEY=VALUE, got " + value);
      overrides.emplace_back(value.substr(0, at), value.substr(at + 1));
    } else {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
  }
  if (!file.empty()) {
    if (auto r = LoadFile(file, store); !r) return Fail(r.error().text);
  }
  for (auto& [key, value] : overrides) store.Put(key, Entry{value, ""});

  auto answer = [&store](bool dev) {
    return [&store, dev](const comm::Msg&, comm::ReqConfiger& req) { return store.Get(req.Name, dev); };
  };
  std::vector<comm::NatsMsgReplyer> services = {
      comm::MakeReplyer<comm::ReqConfiger, std::string>(std::string(comm::kSubjectRequestConfig), answer(false)),
      comm::MakeReplyer<comm::ReqConfiger, std::string>(std::string(comm::kSubjectRequestConfigDev), answer(true)),
      comm::MakeReplyer<comm::SetConfiger, std::string>(
          std::string(comm::kSubjectSetConfig),
          [&store](const comm::Msg&, comm::SetConfiger& req) -> utils::Result<std::string> {
            if (req.Name.empty()) return utils::Fail("configer: set without a Name");
            store.Set(req);
            return std::string("ok");
          }),
  };
  auto bus = comm::NewNatsBus2(nats, -1, 2, {}, std::move(services));
  if (!bus) return Fail("configer: cannot connect to NATS: " + bus.error().text);
  // Serves until SIGINT or SIGTERM: the bus loop drains, and the process ends
  // here (the loop itself never returns while the bus lives).
  comm::OnTermSignals([] {
    std::fflush(nullptr);
    std::quick_exit(0);
  });
  auto* nc = (*bus)->GetNatsConn();
  (*bus)->Run([nc] {
    // Callers may ask as soon as this line appears, so the server must have
    // the subscriptions first.
    if (natsConnection_FlushTimeout(nc, 5000) != NATS_OK) std::fputs("configer: flush failed\n", stderr);
    std::fputs("configer ready\n", stdout);
    std::fflush(stdout);
  });
  return 0;
}
