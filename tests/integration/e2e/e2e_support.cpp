#include "tests/integration/e2e/e2e_support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "codec/bson_handles.hpp"
#include "db/mongo_client.hpp"
#include "tools/gateways/command.hpp"
#include "tools/gateways/test_pki.hpp"
#include "utils/json.hpp"

namespace paysvc::e2e {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {

// A YAML double-quoted scalar.
std::string Q(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void WriteAlipay(std::ostream& y, const ServiceConfig& c, const std::string& mode) {
  y << "    AliPay:\n"
    << "      AppId: \"2021000000000001\"\n"
    << "      PrivateKey: " << Q(testing::PemBody(testing::TestPki::Shared().app_key.private_pem)) << "\n"
    << "      IsProd: false\n"
    << "      NotifyUrl: " << Q("http://127.0.0.1:" + std::to_string(c.port) + "/pay/" + mode + "/alipay/callback")
    << "\n"
    << "      GatewayUrl: " << Q(c.alipay_gateway) << "\n";
  if (!c.alipay_return_url.empty()) y << "      ReturnUrl: " << Q(c.alipay_return_url) << "\n";
  if (c.alipay_public_key) {
    y << "      AliPayPublicKey: " << Q(testing::PemBody(testing::TestPki::Shared().alipay_key.public_pem)) << "\n";
  } else {
    y << "      AppCertPath: " << Q(c.pki_files.at("app_cert")) << "\n"
      << "      AliPayRootCertPath: " << Q(c.pki_files.at("alipay_root_bundle")) << "\n"
      << "      AliPayPublicCertPath: " << Q(c.pki_files.at("alipay_cert")) << "\n";
  }
}

void WriteWechat(std::ostream& y, const ServiceConfig& c, const WechatConfig& w, const std::string& mode) {
  if (w.base_url.empty()) return;
  y << "    WechatPay:\n"
    << "      AppId: \"wx-e2e-" << mode << "\"\n"
    << "      MchId: " << Q(w.mch_id) << "\n"
    << "      SubMchId: " << Q(w.sub_mch_id) << "\n"
    << "      SerialNo: " << Q(testing::TestPki::Shared().merchant_serial) << "\n"
    << "      ApiV3Key: " << Q(w.api_v3_key) << "\n"
    << "      PrivateKey: " << Q(c.pki_files.at("merchant_key")) << "\n"
    << "      NotifyUrl: " << Q("http://127.0.0.1:" + std::to_string(c.port) + "/pay/" + mode + "/wechat/callback")
    << "\n"
    << "      BaseUrl: " << Q(w.base_url) << "\n";
  if (!w.public_key_id.empty()) {
    y << "      PublicKeyId: " << Q(w.public_key_id) << "\n"
      << "      PublicKeyPath: " << Q(c.pki_files.at("wechat_public_key")) << "\n"
      << "      PlatformCertificates: " << (w.platform_certificates ? "true" : "false") << "\n";
  }
}

}  // namespace

void InsertDocument(const std::string& uri, const std::string& database, const std::string& collection,
                    const std::string& json) {
  auto client = db::MongoClient::Connect(uri).value();
  auto coll = db::MongoDatabase(client, database).GetCollection(collection);
  bson_error_t err;
  codec::BsonPtr b(
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &err));
  if (!b) throw std::runtime_error(std::string("not a document: ") + err.message);
  if (!mongoc_collection_insert_one(coll.get(), b.get(), nullptr, nullptr, &err)) {
    throw std::runtime_error(std::string("insert into ") + collection + ": " + err.message);
  }
}

std::string SeedSeller(const std::string& mongo_uri, const std::string& database, const std::string& fields) {
  const std::string key = testing::UniqueName("seller");
  InsertDocument(mongo_uri + database + "?appname=e2e-seed", database, "multi-sellers",
                 R"({"key":")" + key + R"(",)" + fields + "}");
  return key;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::string WriteConfig(const std::string& dir, const ServiceConfig& c) {
  const std::string path = dir + "/app.yaml";
  std::ofstream y(path);
  y << "Port: " << c.port << "\n"
    << "ShopName: e2e-shop\n"
    << "Jwt:\n  Key: " << Q(c.jwt_key) << "\n"
    << "SessionKey: \"e2e-session1\"\n"
    << "Log:\n  FileName: " << Q(c.log_file.empty() ? dir + "/paysvc.log" : c.log_file) << "\n  Level: -1\n  ServiceName: paysvc\n"
    << "Nats:\n  Url: " << Q(c.nats_url) << "\n  MaxReconnect: " << c.max_reconnect
    << "\n  ReconnDelaySecond: " << c.reconnect_delay_second << "\n";
  if (c.stream_replicas > 0) y << "  StreamReplicas: " << c.stream_replicas << "\n";
  if (c.mongo_selection_timeout_ms > 0) y << "Mongo:\n  ServerSelectionTimeoutMS: " << c.mongo_selection_timeout_ms << "\n";
  if (!c.ops_listen.empty()) y << "Ops:\n  Listen: " << Q(c.ops_listen) << "\n";
  y << c.extra_yaml;
  if (!c.alipay_gateway.empty()) {
    y << "Single:\n  - Name: e2e-shop\n";
    WriteAlipay(y, c, "single");
    WriteWechat(y, c, c.wechat_single, "single");
    y << "Multi:\n  - Name: e2e-shop\n";
    WriteAlipay(y, c, "multi");
    WriteWechat(y, c, c.wechat_multi, "multi");
  }
  if (!y) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string CopyExampleConf(const std::string& dir) {
  std::ifstream in(PAYSVC_SOURCE_DIR "/config/app.example.yaml");
  std::stringstream text;
  text << in.rdbuf();
  std::string yaml = text.str();
  const std::string line = "\n  FileName: /var/log/paysvc/paysvc.log\n";
  const auto at = yaml.find(line);
  if (at == std::string::npos) throw std::runtime_error("the example's Log.FileName is not the line scripts/run replaces");
  yaml.replace(at, line.size(), "\n  FileName: " + Q(dir + "/paysvc.log") + "\n");
  const std::string path = dir + "/app.example.yaml";
  std::ofstream(path) << yaml;
  return path;
}

std::unique_ptr<testing::Process> StartPaysvc(const std::string& dir, const std::vector<std::string>& extra_args,
                                              const std::vector<testing::EnvChange>& env) {
  std::vector<std::string> args = {"-conf", dir + "/app.yaml"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<testing::EnvChange> changes = {{"NATS", std::nullopt}, {"MONGO", std::nullopt}, {"REDIS", std::nullopt}};
  changes.insert(changes.end(), env.begin(), env.end());
  return testing::Process::Spawn(PAYSVC_BUILD_DIR "/paysvc", args, changes, dir);
}

std::unique_ptr<testing::Process> StartConfiger(const std::string& nats_url, const std::string& mongo_uri,
                                                const std::string& redis_addr) {
  auto p = testing::Process::Spawn(PAYSVC_BUILD_DIR "/tools/configer",
                                   {"-nats", nats_url, "-mongo", mongo_uri, "-redis", redis_addr});
  if (!p->WaitForOutput("configer ready", 20s)) {
    throw std::runtime_error("configer did not start: " + p->Stdout() + p->Stderr());
  }
  return p;
}

bool WaitServing(testing::Process& p, int port, std::chrono::milliseconds timeout, NatsClient* bus) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool http = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!p.Running()) return false;
    try {
      http = http || Http(port, "GET", "/pay/print").status == 200;
      // A service the registry subscribes late; any answer will do (requests
      // to the later ones ask again until they have a responder).
      if (http && (bus == nullptr || !bus->Request("pay.payment.detail", "{}", 2s).empty())) return true;
    } catch (const std::exception&) {
      // Not listening, or no responder yet.
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

HttpAnswer Http(int port, const std::string& method, const std::string& target, const std::string& body,
                const std::string& content_type, const std::map<std::string, std::string>& headers) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.expires_after(10s);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                static_cast<unsigned short>(port)));
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!content_type.empty()) req.set(http::field::content_type, content_type);
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  boost::beast::error_code ec;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  return HttpAnswer{static_cast<int>(res.result_int()), res.body()};
}

NatsClient::NatsClient(const std::string& url) {
  natsConnection* nc = nullptr;
  const natsStatus s = natsConnection_ConnectTo(&nc, url.c_str());
  if (s != NATS_OK) throw std::runtime_error("connect " + url + ": " + natsStatus_GetText(s));
  nc_.reset(nc);
}

std::string NatsClient::Request(const std::string& subject, const std::string& body,
                                std::chrono::milliseconds timeout) {
  // The service answers HTTP before its bus subscriptions are all in place:
  // until the subject has a responder, ask again within the same wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  natsMsg* raw = nullptr;
  natsStatus s;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    s = natsConnection_Request(&raw, nc_.get(), subject.c_str(), body.data(), static_cast<int>(body.size()),
                               std::max<int64_t>(left.count(), 1));
    if (s != NATS_NO_RESPONDERS || std::chrono::steady_clock::now() + 20ms >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  if (s != NATS_OK) throw std::runtime_error("request " + subject + ": " + natsStatus_GetText(s));
  comm::NatsMsgPtr msg(raw);
  return std::string(natsMsg_GetData(msg.get()), static_cast<size_t>(natsMsg_GetDataLength(msg.get())));
}

boost::json::value NatsClient::RequestResult(const std::string& subject, const std::string& body,
                                             std::chrono::milliseconds timeout) {
  const std::string reply = Request(subject, body, timeout);
  const auto env = utils::ParseJson(reply).value().as_object();
  if (env.at("ErrorNo").to_number<int64_t>() != 200) throw std::runtime_error(subject + " answered " + reply);
  return utils::ParseJson(std::string(env.at("Result").as_string())).value();
}

RunningService::RunningService(const std::string& prefix, ServiceConfig c)
    : dir(MakeTempDir(prefix)), config(std::move(c)) {
  WriteConfig(dir, config);
  process = StartPaysvc(dir);
  client = std::make_unique<NatsClient>(config.nats_url);
}

RunningService::~RunningService() {
  client.reset();
  process.reset();
  fs::remove_all(dir);
}

SuccessConsumer::SuccessConsumer(natsConnection* nc, const std::string& app) {
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) throw std::runtime_error("JetStream context");
  js_.reset(js);
  jsSubOptions so;
  jsSubOptions_Init(&so);
  const std::string stream = app + "-pay-succ";
  so.Stream = stream.c_str();
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsSubscription* sub = nullptr;
  const natsStatus s = js_PullSubscribe(&sub, js_.get(), (app + ".paysucc").c_str(), (app + "-paysucc-queue").c_str(),
                                        nullptr, &so, &jerr);
  if (s != NATS_OK) throw std::runtime_error(std::string("pull subscribe: ") + natsStatus_GetText(s));
  sub_.reset(sub);
}

std::optional<std::string> SuccessConsumer::Next(std::chrono::milliseconds wait) {
  natsMsgList list{};
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s = natsSubscription_Fetch(&list, sub_.get(), 1, wait.count(), &jerr);
  if (s == NATS_TIMEOUT) return std::nullopt;
  if (s != NATS_OK) throw std::runtime_error(std::string("fetch: ") + natsStatus_GetText(s));
  std::string body(natsMsg_GetData(list.Msgs[0]), static_cast<size_t>(natsMsg_GetDataLength(list.Msgs[0])));
  natsMsg_Ack(list.Msgs[0], nullptr);
  natsMsgList_Destroy(&list);
  return body;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace paysvc::e2e
