// The built service seen from outside: a configuration file written for the
// test, the development configuration service and paysvc as child processes,
// and plain NATS and HTTP clients to talk to them.
#pragma once

#include <nats/nats.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comm/nats_handles.hpp"
#include "tests/support/process.hpp"

namespace paysvc::e2e {

using namespace std::chrono_literals;

// The WeChat Pay credentials of one merchant kind.
struct WechatConfig {
  std::string base_url;  // empty: none
  std::string mch_id;
  std::string api_v3_key;
  std::string sub_mch_id;
  std::string public_key_id;  // platform public-key mode (TestPki's key file)
  bool platform_certificates = false;
};

// What the written configuration file says besides its defaults.
struct ServiceConfig {
  std::string nats_url;
  int port = 0;
  std::string alipay_gateway;  // empty: no provider credentials at all
  std::map<std::string, std::string> pki_files;  // TestPki::WriteFiles
  std::string jwt_key = "e2e-jwt-key1";
  int64_t mongo_selection_timeout_ms = 0;  // 0: the key is left out
  int64_t stream_replicas = 0;             // 0: the key is left out
  bool alipay_public_key = false;  // Alipay's public key as text instead of the certificate paths
  WechatConfig wechat_single{};
  WechatConfig wechat_multi{};
  std::string ops_listen{};  // Ops.Listen; empty: left out
  std::string alipay_return_url{};  // AliPay.ReturnUrl of both accounts; empty: left out
  std::string extra_yaml{};  // top-level settings appended as they stand ("Sync:\n  ScanSecond: 1\n")
  // Nats.MaxReconnect and Nats.ReconnDelaySecond: an outage of NATS longer
  // than their product ends the service.
  int64_t max_reconnect = 30;
  int64_t reconnect_delay_second = 1;
  std::string log_file{};    // Log.FileName; empty: <dir>/paysvc.log
};

// Writes dir/app.yaml and returns its path.
std::string WriteConfig(const std::string& dir, const ServiceConfig& c);

// paysvc -conf <dir>/app.yaml, run in dir, with NATS, MONGO and REDIS unset
// unless env sets them.
std::unique_ptr<testing::Process> StartPaysvc(const std::string& dir, const std::vector<std::string>& extra_args = {},
                                              const std::vector<testing::EnvChange>& env = {});

// The development configuration service on that NATS, serving "mongo" and
// "redis"; returns once it answers.
std::unique_ptr<testing::Process> StartConfiger(const std::string& nats_url, const std::string& mongo_uri,
                                                const std::string& redis_addr);

class NatsClient;

// Waits until paysvc answers GET /pay/print on its port and, given a bus
// client, its bus services too: the loop subscribes them on a thread of its
// own, so HTTP can answer before they do.
bool WaitServing(testing::Process& p, int port, std::chrono::milliseconds timeout, NatsClient* bus = nullptr);

// Inserts one document, given in MongoDB extended JSON ({"$oid": ...} for an
// object id), as a seeding script would; throws on failure.
void InsertDocument(const std::string& uri, const std::string& database, const std::string& collection,
                    const std::string& json);

// Stores a sub-merchant record (the JSON of its fields but "key") in
// "multi-sellers" of database, which the service looks up by the request's
// seller key, and gives that key.
std::string SeedSeller(const std::string& mongo_uri, const std::string& database, const std::string& fields);

// A fresh folder under the temporary directory.
std::string MakeTempDir(const std::string& prefix);

// config/app.example.yaml written to dir/app.example.yaml with its log in dir,
// as ./scripts/run writes it (the example's log folder is the unit's); its path.
std::string CopyExampleConf(const std::string& dir);

struct HttpAnswer {
  int status = 0;
  std::string body;
};
// One request to 127.0.0.1:port; throws on a transport failure.
HttpAnswer Http(int port, const std::string& method, const std::string& target, const std::string& body = {},
                const std::string& content_type = {}, const std::map<std::string, std::string>& headers = {});

// A plain NATS client of a calling application.
class NatsClient {
 public:
  explicit NatsClient(const std::string& url);
  // The reply to a request as raw text; throws when none comes in time.
  std::string Request(const std::string& subject, const std::string& body, std::chrono::milliseconds timeout = 10s);
  // The "Result" of an envelope reply with ErrorNo 200, parsed; fails the
  // test (by throwing) on any other answer.
  boost::json::value RequestResult(const std::string& subject, const std::string& body,
                                   std::chrono::milliseconds timeout = 10s);
  natsConnection* get() const { return nc_.get(); }

 private:
  comm::NatsConnectionPtr nc_;
};

// One paysvc on a configuration written into a folder of its own, and a
// NATS client of a calling application; everything goes with it.
struct RunningService {
  std::string dir;
  ServiceConfig config;
  std::unique_ptr<testing::Process> process;
  std::unique_ptr<NatsClient> client;

  RunningService(const std::string& prefix, ServiceConfig c);
  ~RunningService();
};

// The application's own durable consumer of its success stream (which must exist).
class SuccessConsumer {
 public:
  SuccessConsumer(natsConnection* nc, const std::string& app);
  // The next event's body, or none within the wait.
  std::optional<std::string> Next(std::chrono::milliseconds wait);

 private:
  comm::JsCtxPtr js_;
  comm::NatsSubscriptionPtr sub_;
};

// Every line of text.
std::vector<std::string> Lines(const std::string& text);

// The whole file; empty when it cannot be read.
std::string ReadText(const std::string& path);

}  // namespace paysvc::e2e
