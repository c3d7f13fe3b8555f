// The load drivers, floors and fixtures of bench/run, one program with a
// command per role:
//
//   gateway   --dir D --delay-ms N --project P --app-id A --notifications N [--created N]
//             the test PKI written to D, an Alipay gateway answering after
//             the delay (its URL in D/gateway.url) and N signed "paid"
//             notifications of project P for trades of their own, one form per
//             line in D/notify.forms; with --created, as many again in
//             D/created.forms whose order ids are the lines of D/created.ids,
//             for payments the service is asked to create first; each form
//             carries app A and the 12.50 yuan the creation asks for; serves
//             until SIGTERM
//   point     --mongo URI --db NAME --project P        inserts a pay point, prints its id
//   responder --nats URL --subject S                   bare nats.c responder (the floor)
//   request   --nats URL --subject S --body B --clients N --seconds T [--expect TEXT]
//             [--find URI DB COLL ID] [--ids FILE]     N requesters (each its own
//             connection); "{oid}" in B becomes a fresh object id per request;
//             with --ids, "{id}" becomes the next line of FILE and the run
//             ends once every line was asked for (as many seconds as it takes);
//             --find adds a find_one by _id after every reply (the store floor);
//             [--versus S2] each requester alternates, request by request,
//             between S and S2 (unchecked), so that both see the same moments
//             of the machine; S2's line follows S's, starting "versus "
//   beast     --port P --threads N                     bare Beast server for GET /pay/print
//   post      --port P --path PATH --forms FILE --connections N --seconds T --expect TEXT [--once]
//             keep-alive form POSTs, the forms in turn, counting answers equal to TEXT;
//             --once sends each form once at most, ending early when all are sent
//             (the rate is then over the time they took); sent=<> counts the
//             forms sent, the first ones of the file
//   jspub     --nats URL --stream S --clients N --seconds T
//             acknowledged JetStream publishes from N threads on one connection
//   ledger    --mongo URI --db NAME --clients N --seconds T
//             the store's side of a notification from N threads, each on a
//             client of one pool: the read of a fresh trade's record and its
//             compare-and-set (an upsert), as the payment ledger does them
//   floor     --mongo URI --db NAME --nats URL --stream S --ids FILE --clients N --seconds T [--upsert]
//             the bare driver's notification: for each order id of FILE (in
//             turn, once) one conditional update of its pending record in
//             "payments" to paid (with --upsert, a record it may not find is
//             inserted, as for a trade never seen) and the acknowledged
//             JetStream publish of its event with its message id
//   seed      --mongo URI --db NAME [--purge P...] [--history N] [--pending FILE --project P]
//             removes the records of projects P from "payments", then
//             stores N final records of long-past payments (project
//             "history") and a pending record, as a creation leaves it, for
//             each order id of FILE
//   scan      --mongo URI --db NAME --due N
//             the store's side of the status sync over the records there,
//             with N payments due (of an account the bench's service does not
//             sync): one lease of the first release (a find-and-modify on
//             the whole due filter, sorted; its scan made one per payment
//             and one more) and one whole scan of this one (one due query for
//             the ids, then a find-and-modify by id each); prints
//             old_lease_ms= new_scan_ms=
//   count     --nats URL --stream S                    messages stored in the stream
//   drop      --nats URL --stream S                    deletes the stream when it exists
//
// Each measuring command prints one line "rate=<per second> p50_us=<> p99_us=<> ok=<> errors=<>".
#include <mongoc/mongoc.h>
#include <nats/nats.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/nats_watcher.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tools/gateways/test_pki.hpp"
#include "utils/object_id.hpp"
#include "utils/time.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

Clock::time_point After(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The serving commands run until SIGTERM or SIGINT; main blocks both before
// any thread starts so that only this wait takes them.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void WaitForSignal() {
  sigset_t set = StopSignals();
  int sig = 0;
  sigwait(&set, &sig);
}

[[noreturn]] void Die(const std::string& why) {
  std::cerr << "load: " << why << "\n";
  std::exit(2);
}

struct Args {
  std::map<std::string, std::vector<std::string>> v;
  std::string Get(const std::string& k, const std::string& def = "") const {
    auto it = v.find(k);
    return it == v.end() || it->second.empty() ? def : it->second.front();
  }
  std::string Need(const std::string& k) const {
    auto it = v.find(k);
    if (it == v.end() || it->second.empty()) Die("missing --" + k);
    return it->second.front();
  }
  long Num(const std::string& k, long def) const { return std::stol(Get(k, std::to_string(def))); }
  bool Has(const std::string& k) const { return v.contains(k); }
};

Args Parse(int argc, char** argv) {
  Args a;
  std::string key;
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    if (s.starts_with("--")) {
      key = s.substr(2);
      a.v[key];
    } else if (!key.empty()) {
      a.v[key].push_back(s);
    }
  }
  return a;
}

void Check(natsStatus s, const char* what) {
  if (s != NATS_OK) Die(std::string(what) + ": " + natsStatus_GetText(s) + " " + nats_GetLastError(nullptr));
}

natsConnection* Connect(const std::string& url) {
  natsOptions* o = nullptr;
  Check(natsOptions_Create(&o), "options");
  natsOptions_SetURL(o, url.c_str());
  // The service's own connection setting: replies leave at once.
  natsOptions_SetSendAsap(o, true);
  natsConnection* nc = nullptr;
  Check(natsConnection_Connect(&nc, o), "connect");
  natsOptions_Destroy(o);
  return nc;
}

// Latencies of one thread, merged at the end.
struct Tally {
  std::vector<double> us;
  long ok = 0;
  long errors = 0;
  // One answer of a request sent at t0: its latency counts only when it was good.
  void Count(bool good, Clock::time_point t0) {
    if (!good) {
      ++errors;
      return;
    }
    ++ok;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
};

void Report(std::vector<Tally>& tallies, double seconds, const std::string& more = "") {
  std::vector<double> all;
  long ok = 0, errors = 0;
  for (auto& t : tallies) {
    all.insert(all.end(), t.us.begin(), t.us.end());
    ok += t.ok;
    errors += t.errors;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))]; };
  std::printf("rate=%.1f p50_us=%.0f p99_us=%.0f ok=%ld errors=%ld%s\n", ok / seconds, pct(0.5), pct(0.99), ok, errors,
              more.c_str());
}

// Runs body on n threads, each with a tally of its own, and gives the
// tallies once every thread is done.
template <class Body>
std::vector<Tally> OnThreads(long n, Body body) {
  std::vector<Tally> tallies(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  for (auto& t : tallies) threads.emplace_back([&] { body(t); });
  for (auto& t : threads) t.join();
  return tallies;
}

std::string FillOid(const std::string& body) {
  std::string out = body;
  for (auto at = out.find("{oid}"); at != std::string::npos; at = out.find("{oid}")) {
    out.replace(at, 5, paysvc::utils::ObjectId::New().Hex());
  }
  return out;
}

// Signs one form per order id on every core the gateway may use: thousands
// of RSA signatures are most of the bench's set-up time.
std::vector<std::string> SignForms(const paysvc::testing::AlipayGateway& gw, const std::string& project,
                                   const std::string& app_id, const std::vector<std::string>& orders) {
  std::vector<std::string> forms(orders.size());
  cpu_set_t cpus;
  const size_t signers =
      sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<size_t>(std::max(1, CPU_COUNT(&cpus))) : 1;
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < signers; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < forms.size(); i = next++) {
        forms[i] = gw.MakeNotification({{"out_trade_no", project + "_" + orders[i]},
                                        {"trade_status", "TRADE_SUCCESS"},
                                        {"app_id", app_id},
                                        {"total_amount", "12.50"}});
      }
    });
  }
  for (auto& t : threads) t.join();
  return forms;
}

// Written under a temporary name and renamed: a reader never sees half of it.
void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  {
    std::ofstream out(path + ".tmp");
    for (const auto& l : lines) out << l << "\n";
  }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  if (!in) Die("cannot read " + path);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

std::vector<std::string> NewOrders(long n) {
  std::vector<std::string> orders(static_cast<size_t>(std::max(0L, n)));
  for (auto& o : orders) o = paysvc::utils::ObjectId::New().Hex();
  return orders;
}

int Gateway(const Args& a) {
  const std::string dir = a.Need("dir");
  const auto& pki = paysvc::testing::TestPki::Shared();
  auto files = pki.WriteFiles(dir);
  std::ofstream(dir + "/app_key.body") << paysvc::testing::PemBody(pki.app_key.private_pem);
  for (const auto& [name, path] : files) std::ofstream(dir + "/" + name + ".path") << path;
  paysvc::testing::AlipayGateway gw(pki);
  gw.SetDelay(std::chrono::milliseconds(a.Num("delay-ms", 200)));
  const std::string project = a.Need("project"), app_id = a.Get("app-id", "2021000000000001");
  WriteLines(dir + "/notify.forms", SignForms(gw, project, app_id, NewOrders(a.Num("notifications", 1000))));
  const auto created = NewOrders(a.Num("created", 0));
  WriteLines(dir + "/created.ids", created);
  WriteLines(dir + "/created.forms", SignForms(gw, project, app_id, created));
  // Written last: its presence says everything above is ready.
  std::ofstream(dir + "/gateway.url.tmp") << gw.Url();
  std::rename((dir + "/gateway.url.tmp").c_str(), (dir + "/gateway.url").c_str());
  WaitForSignal();
  return 0;
}

int Point(const Args& a) {
  mongoc_init();
  bson_error_t err;
  mongoc_client_t* client = mongoc_client_new(a.Need("mongo").c_str());
  if (client == nullptr) Die("mongo uri");
  mongoc_collection_t* coll = mongoc_client_get_collection(client, a.Need("db").c_str(), "points");
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  bson_t* doc = BCON_NEW("_id", BCON_OID(&oid), "project", BCON_UTF8(a.Need("project").c_str()), "productName",
                         BCON_UTF8("VIP"), "price", BCON_DOUBLE(19.9), "sort", BCON_INT32(1));
  if (!mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &err)) Die(std::string("insert: ") + err.message);
  char hex[25];
  bson_oid_to_string(&oid, hex);
  std::printf("%s\n", hex);
  bson_destroy(doc);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  return 0;
}

void OnRequest(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  static const std::string kReply = R"({"ErrorNo":200,"ErrorDesc":"","Result":"59.7"})";
  if (natsMsg_GetReply(msg) != nullptr) {
    natsConnection_Publish(nc, natsMsg_GetReply(msg), kReply.data(), static_cast<int>(kReply.size()));
  }
  natsMsg_Destroy(msg);
}

int Responder(const Args& a) {
  natsConnection* nc = Connect(a.Need("nats"));
  natsSubscription* sub = nullptr;
  const std::string subject = a.Need("subject");
  Check(natsConnection_QueueSubscribe(&sub, nc, subject.c_str(), (subject + ".queue").c_str(), OnRequest, nullptr),
        "subscribe");
  Check(natsConnection_Flush(nc), "flush");
  std::printf("ready\n");
  std::fflush(stdout);
  WaitForSignal();
  return 0;
}

int Request(const Args& a) {
  const std::string url = a.Need("nats"), subject = a.Need("subject"), body = a.Need("body");
  const std::string expect = a.Get("expect");
  const long clients = a.Num("clients", 1);
  const double seconds = static_cast<double>(a.Num("seconds", 5));
  const std::string versus = a.Get("versus");
  const bool find = a.Has("find");
  if (find) mongoc_init();
  std::vector<std::string> ids;
  if (a.Has("ids")) ids = ReadLines(a.Need("ids"));
  std::atomic<size_t> next_id{0};
  Clock::time_point began;
  std::vector<Tally> tallies(static_cast<size_t>(clients));
  std::vector<Tally> versus_tallies(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  Clock::time_point end;
  std::mutex end_mu;
  for (long c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      natsConnection* nc = Connect(url);
      mongoc_client_t* mc = nullptr;
      mongoc_collection_t* coll = nullptr;
      bson_oid_t oid;
      if (find) {
        const auto& f = a.v.at("find");
        if (f.size() < 4) Die("--find URI DB COLL ID");
        mc = mongoc_client_new(f[0].c_str());
        coll = mongoc_client_get_collection(mc, f[1].c_str(), f[2].c_str());
        bson_oid_init_from_string(&oid, f[3].c_str());
      }
      Tally& t = tallies[static_cast<size_t>(c)];
      while (!go) std::this_thread::yield();
      Clock::time_point stop;
      {
        std::lock_guard l(end_mu);
        stop = end;
      }
      auto exchange = [&](const std::string& subj, const std::string& b, natsMsg** reply) {
        return natsConnection_Request(reply, nc, subj.c_str(), b.data(), static_cast<int>(b.size()), 10000) == NATS_OK;
      };
      // --seconds 0: one request each (a readiness probe).
      for (bool first = true; first || !ids.empty() || Clock::now() < stop; first = false) {
        if (!first && seconds == 0) break;
        std::string b = FillOid(body);
        if (!ids.empty()) {
          const size_t n = next_id++;
          if (n >= ids.size()) break;
          b.replace(b.find("{id}"), 4, ids[n]);
        }
        if (!versus.empty()) {
          auto t0 = Clock::now();
          natsMsg* reply = nullptr;
          const bool ok = exchange(versus, b, &reply);
          natsMsg_Destroy(reply);
          versus_tallies[static_cast<size_t>(c)].Count(ok, t0);
        }
        auto t0 = Clock::now();
        natsMsg* reply = nullptr;
        bool ok = exchange(subject, b, &reply);
        if (ok && !expect.empty()) {
          std::string r(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
          ok = r.find(expect) != std::string::npos;
        }
        natsMsg_Destroy(reply);
        if (ok && find) {
          bson_t* filter = BCON_NEW("_id", BCON_OID(&oid));
          mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, filter, nullptr, nullptr);
          const bson_t* doc = nullptr;
          ok = mongoc_cursor_next(cur, &doc);
          mongoc_cursor_destroy(cur);
          bson_destroy(filter);
        }
        t.Count(ok, t0);
      }
      if (coll != nullptr) mongoc_collection_destroy(coll);
      if (mc != nullptr) mongoc_client_destroy(mc);
      natsConnection_Destroy(nc);
    });
  }
  // Every requester connected before the clock starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard l(end_mu);
    end = After(seconds);
  }
  began = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  if (seconds == 0) return tallies[0].ok > 0 ? 0 : 1;
  Report(tallies, ids.empty() ? seconds : std::chrono::duration<double>(Clock::now() - began).count());
  if (!versus.empty()) {
    std::printf("versus ");
    Report(versus_tallies, seconds);
  }
  return 0;
}

// A connection of the bare server: read, answer, read again.
class BeastConn : public std::enable_shared_from_this<BeastConn> {
 public:
  explicit BeastConn(tcp::socket s) : stream_(std::move(s)) {}
  void Read() {
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->Answer();
    });
  }

 private:
  void Answer() {
    res_ = {};
    res_.version(req_.version());
    res_.result(req_.target() == "/pay/print" ? http::status::ok : http::status::not_found);
    res_.set(http::field::content_type, "application/json; charset=utf-8");
    res_.body() = R"({"errorNo":200,"result":")" + paysvc::utils::FormatRfc3339(paysvc::utils::Time::Now()) +
                  R"(","errorDesc":""})";
    res_.keep_alive(req_.keep_alive());
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->res_.keep_alive()) return;
      self->Read();
    });
  }
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

int Beast(const Args& a) {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(a.Num("port", 0))});
  std::function<void()> accept = [&] {
    acc.async_accept(asio::make_strand(ioc), [&](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<BeastConn>(std::move(s))->Read();
      accept();
    });
  };
  accept();
  std::printf("%d\n", acc.local_endpoint().port());
  std::fflush(stdout);
  std::vector<std::thread> threads;
  for (long i = 0; i < a.Num("threads", 2); ++i) threads.emplace_back([&] { ioc.run(); });
  WaitForSignal();
  ioc.stop();
  for (auto& t : threads) t.join();
  return 0;
}

int Post(const Args& a) {
  const auto port = static_cast<unsigned short>(a.Num("port", 0));
  const std::string path = a.Need("path"), expect = a.Need("expect");
  std::vector<std::string> forms;
  {
    std::ifstream in(a.Need("forms"));
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) forms.push_back(l);
    }
  }
  if (forms.empty()) Die("no forms");
  const bool once = a.Has("once");
  const long conns = a.Num("connections", 64);
  const double seconds = static_cast<double>(a.Num("seconds", 5));
  std::atomic<size_t> next{0};
  const auto stop = After(seconds);
  const auto began = Clock::now();
  auto tallies = OnThreads(conns, [&](Tally& t) {
    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::flat_buffer buf;
    while (Clock::now() < stop) {
      // With --once each form is sent once and the run ends when they are
      // all sent; otherwise they come round again when the run outlasts them.
      const size_t n = next++;
      if (once && n >= forms.size()) break;
      const size_t k = n % forms.size();
      http::request<http::string_body> req{http::verb::post, path, 11};
      req.set(http::field::host, "127.0.0.1");
      req.set(http::field::content_type, "application/x-www-form-urlencoded");
      req.body() = forms[k];
      req.prepare_payload();
      auto t0 = Clock::now();
      beast::error_code ec;
      http::write(s, req, ec);
      http::response<http::string_body> res;
      if (!ec) http::read(s, buf, res, ec);
      t.Count(!ec && res.body() == expect, t0);
      if (ec) break;
    }
  });
  double took = std::chrono::duration<double>(Clock::now() - began).count();
  Report(tallies, std::min(took, seconds), " sent=" + std::to_string(std::min(next.load(), forms.size())));
  return 0;
}

jsCtx* Js(natsConnection* nc) {
  jsCtx* js = nullptr;
  Check(natsConnection_JetStream(&js, nc, nullptr), "jetstream");
  return js;
}

int JsPub(const Args& a) {
  natsConnection* nc = Connect(a.Need("nats"));
  jsCtx* js = Js(nc);
  const std::string stream = a.Need("stream"), subject = stream + ".x";
  // The service's kind of stream; an existing one is fine.
  (void)paysvc::comm::AddWorkQueueStream(js, stream, subject);
  const long clients = a.Num("clients", 64);
  const double seconds = static_cast<double>(a.Num("seconds", 5));
  const std::string event = R"({"_id":"6587a1f0c2b3d4e5f6a7b8c9","payMode":0,"expireTime":"0001-01-01T00:00:00Z","modName":"bench","SellerKey":""})";
  const auto stop = After(seconds);
  auto tallies = OnThreads(clients, [&](Tally& t) {
    while (Clock::now() < stop) {
      auto t0 = Clock::now();
      jsPubAck* ack = nullptr;
      jsErrCode e{};
      natsStatus s = js_Publish(&ack, js, subject.c_str(), event.data(), static_cast<int>(event.size()), nullptr, &e);
      t.Count(s == NATS_OK && ack != nullptr, t0);
      jsPubAck_Destroy(ack);
    }
  });
  Report(tallies, seconds);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return 0;
}

int LedgerOps(const Args& a) {
  mongoc_init();
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(a.Need("mongo").c_str(), &err);
  if (uri == nullptr) Die(std::string("mongo uri: ") + err.message);
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  const std::string db = a.Need("db");
  const long clients = a.Num("clients", 64);
  const double seconds = static_cast<double>(a.Num("seconds", 5));
  const auto stop = After(seconds);
  auto tallies = OnThreads(clients, [&](Tally& t) {
    mongoc_client_t* mc = mongoc_client_pool_pop(pool);
    mongoc_collection_t* coll = mongoc_client_get_collection(mc, db.c_str(), "payments");
    while (Clock::now() < stop) {
      const std::string order = paysvc::utils::ObjectId::New().Hex();
      const std::string id = "floor_" + order;
      const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      auto t0 = Clock::now();
      bson_t* filter = BCON_NEW("_id", BCON_UTF8(id.c_str()));
      bson_t* opts = BCON_NEW("limit", BCON_INT64(1));
      mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
      const bson_t* doc = nullptr;
      while (mongoc_cursor_next(cur, &doc)) {
      }
      bool ok = !mongoc_cursor_error(cur, &err);
      mongoc_cursor_destroy(cur);
      bson_destroy(opts);
      bson_destroy(filter);
      if (ok) {
        bson_t* cas = BCON_NEW("_id", BCON_UTF8(id.c_str()), "state", BCON_UTF8("pending"));
        bson_t* update = BCON_NEW("$set", "{", "state", BCON_UTF8("paid"), "updateTime", BCON_DATE_TIME(now),
                                  "paidTime", BCON_DATE_TIME(now), "}", "$setOnInsert", "{", "project",
                                  BCON_UTF8("floor"), "orderId", BCON_UTF8(order.c_str()), "payMode", BCON_INT32(0),
                                  "mode", BCON_INT32(0), "createTime", BCON_DATE_TIME(now), "}");
        bson_t* upsert = BCON_NEW("upsert", BCON_BOOL(true));
        ok = mongoc_collection_update_one(coll, cas, update, upsert, nullptr, &err);
        bson_destroy(upsert);
        bson_destroy(update);
        bson_destroy(cas);
      }
      t.Count(ok, t0);
    }
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(pool, mc);
  });
  Report(tallies, seconds);
  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(uri);
  return 0;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

mongoc_client_pool_t* Pool(const std::string& uri_text) {
  mongoc_init();
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &err);
  if (uri == nullptr) Die(std::string("mongo uri: ") + err.message);
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  mongoc_uri_destroy(uri);
  return pool;
}

// What the service's notification does at the least: one conditional update
// of the record and the acknowledged publish of the event, nothing else.
int Floor(const Args& a) {
  mongoc_client_pool_t* pool = Pool(a.Need("mongo"));
  const std::string db = a.Need("db"), project = a.Get("project", "floor");
  natsConnection* nc = Connect(a.Need("nats"));
  jsCtx* js = Js(nc);
  const std::string stream = a.Need("stream"), subject = stream + ".x";
  (void)paysvc::comm::AddWorkQueueStream(js, stream, subject);
  const auto ids = ReadLines(a.Need("ids"));
  const bool upsert = a.Has("upsert");
  const long clients = a.Num("clients", 64);
  const double seconds = static_cast<double>(a.Num("seconds", 5));
  std::atomic<size_t> next{0};
  const auto stop = After(seconds);
  const auto began = Clock::now();
  auto tallies = OnThreads(clients, [&](Tally& t) {
    mongoc_client_t* mc = mongoc_client_pool_pop(pool);
    mongoc_collection_t* coll = mongoc_client_get_collection(mc, db.c_str(), "payments");
    bson_error_t err;
    while (Clock::now() < stop) {
      const size_t n = next++;
      if (n >= ids.size()) break;
      const std::string& order = ids[n];
      const std::string id = project + "_" + order;
      const int64_t now = NowMillis();
      auto t0 = Clock::now();
      bson_t* cas = BCON_NEW("_id", BCON_UTF8(id.c_str()), "state", BCON_UTF8("pending"));
      bson_t* update = upsert ? BCON_NEW("$set", "{", "state", BCON_UTF8("paid"), "updateTime", BCON_DATE_TIME(now),
                                         "paidTime", BCON_DATE_TIME(now), "}", "$setOnInsert", "{", "project",
                                         BCON_UTF8(project.c_str()), "orderId", BCON_UTF8(order.c_str()), "payMode",
                                         BCON_INT32(0), "mode", BCON_INT32(0), "createTime", BCON_DATE_TIME(now), "}")
                              : BCON_NEW("$set", "{", "state", BCON_UTF8("paid"), "updateTime", BCON_DATE_TIME(now),
                                         "paidTime", BCON_DATE_TIME(now), "}");
      bson_t* opts = BCON_NEW("upsert", BCON_BOOL(upsert));
      bson_t reply;
      bool ok = mongoc_collection_update_one(coll, cas, update, opts, &reply, &err);
      if (ok) {
        bson_iter_t it;
        int64_t matched = 0;
        for (const char* key : {"matchedCount", "upsertedCount"}) {
          if (bson_iter_init_find(&it, &reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) matched += bson_iter_as_int64(&it);
        }
        ok = matched == 1;
      }
      bson_destroy(&reply);
      bson_destroy(opts);
      bson_destroy(update);
      bson_destroy(cas);
      if (ok) {
        const std::string event = R"({"_id":")" + order + R"(","payMode":0,"expireTime":"0001-01-01T00:00:00Z","modName":")" +
                                  project + R"(","SellerKey":""})";
        const std::string msg_id = id + ":paid";
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MsgId = msg_id.c_str();
        jsPubAck* ack = nullptr;
        jsErrCode e{};
        ok = js_Publish(&ack, js, subject.c_str(), event.data(), static_cast<int>(event.size()), &po, &e) == NATS_OK &&
             ack != nullptr;
        jsPubAck_Destroy(ack);
      }
      t.Count(ok, t0);
    }
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(pool, mc);
  });
  const double took = std::chrono::duration<double>(Clock::now() - began).count();
  Report(tallies, std::min(took, seconds), " sent=" + std::to_string(std::min(next.load(), ids.size())));
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  mongoc_client_pool_destroy(pool);
  return 0;
}

// Inserted in batches: one insert per record would take minutes on the test store.
int Seed(const Args& a) {
  mongoc_client_pool_t* pool = Pool(a.Need("mongo"));
  mongoc_client_t* mc = mongoc_client_pool_pop(pool);
  mongoc_collection_t* coll = mongoc_client_get_collection(mc, a.Need("db").c_str(), "payments");
  const int64_t now = NowMillis();
  constexpr int64_t kDay = 86400000;
  mongoc_bulk_operation_t* bulk = nullptr;
  size_t queued = 0;
  auto flush = [&] {
    if (bulk == nullptr) return;
    bson_error_t err;
    if (mongoc_bulk_operation_execute(bulk, nullptr, &err) == 0) Die(std::string("insert: ") + err.message);
    mongoc_bulk_operation_destroy(bulk);
    bulk = nullptr;
    queued = 0;
  };
  auto add = [&](bson_t* d) {
    if (bulk == nullptr) bulk = mongoc_collection_create_bulk_operation_with_opts(coll, nullptr);
    mongoc_bulk_operation_insert(bulk, d);
    bson_destroy(d);
    if (++queued == 1000) flush();
  };
  if (a.Has("purge")) {
    for (const std::string& p : a.v.at("purge")) {
      bson_t* filter = BCON_NEW("project", BCON_UTF8(p.c_str()));
      bson_error_t err;
      if (!mongoc_collection_delete_many(coll, filter, nullptr, nullptr, &err)) Die(std::string("delete: ") + err.message);
      bson_destroy(filter);
    }
  }
  const long history = a.Num("history", 0);
  for (long i = 0; i < history; ++i) {
    // Up to 300 days old, within any retention the service keeps.
    const int64_t created = now - (1 + i % 300) * kDay - (i % 86400) * 1000;
    const std::string order = paysvc::utils::ObjectId::New().Hex();
    const std::string id = "history_" + order;
    const bool paid = i % 10 != 0;
    add(BCON_NEW("_id", BCON_UTF8(id.c_str()), "project", BCON_UTF8("history"), "orderId", BCON_UTF8(order.c_str()),
                 "payMode", BCON_INT32(static_cast<int32_t>(i % 2)), "mode", BCON_INT32(0), "amount", BCON_INT64(1250),
                 "tradeNo", BCON_UTF8("2024010122001400000000000001"), "state", BCON_UTF8(paid ? "paid" : "failed"),
                 "createTime", BCON_DATE_TIME(created), "updateTime", BCON_DATE_TIME(created + 60000), "paidTime",
                 BCON_DATE_TIME(created + 60000), "expireTime", BCON_DATE_TIME(created + 600000), "checkTime",
                 BCON_DATE_TIME(created + 60000), "checks", BCON_INT32(1), "nextCheckTime",
                 BCON_DATE_TIME(created + 120000), "leaseTime", BCON_DATE_TIME(created + 60000)));
  }
  if (a.Has("pending")) {
    const std::string project = a.Need("project");
    for (const std::string& order : ReadLines(a.Need("pending"))) {
      const std::string id = project + "_" + order;
      add(BCON_NEW("_id", BCON_UTF8(id.c_str()), "project", BCON_UTF8(project.c_str()), "orderId",
                   BCON_UTF8(order.c_str()), "payMode", BCON_INT32(0), "mode", BCON_INT32(0), "amount", BCON_INT64(1250),
                   "updateTime", BCON_DATE_TIME(now), "expireTime", BCON_DATE_TIME(now + 600000), "nextCheckTime",
                   BCON_DATE_TIME(now + 60000), "state", BCON_UTF8("pending"), "createTime", BCON_DATE_TIME(now),
                   "leaseTime", BCON_DATE_TIME(now)));
    }
  }
  flush();
  mongoc_collection_destroy(coll);
  mongoc_client_pool_push(pool, mc);
  mongoc_client_pool_destroy(pool);
  return 0;
}

// The due filter of the sync for the account payMode 1, mode 1.
bson_t* DueFilter(int64_t now, bool with_lease) {
  bson_t* q = BCON_NEW("state", BCON_UTF8("pending"), "nextCheckTime", "{", "$lte", BCON_DATE_TIME(now), "}");
  if (with_lease) BCON_APPEND(q, "leaseTime", "{", "$lte", BCON_DATE_TIME(now), "}");
  BCON_APPEND(q, "$or", "[", "{", "payMode", BCON_INT32(1), "mode", BCON_INT32(1), "}", "]");
  return q;
}

// One find-and-modify taking a lease; true when it took one.
bool LeaseOne(mongoc_collection_t* coll, bson_t* query, bool sorted, int64_t until) {
  mongoc_find_and_modify_opts_t* opts = mongoc_find_and_modify_opts_new();
  bson_t* sort = BCON_NEW("nextCheckTime", BCON_INT32(1));
  bson_t* update = BCON_NEW("$set", "{", "leaseTime", BCON_DATE_TIME(until), "}");
  if (sorted) mongoc_find_and_modify_opts_set_sort(opts, sort);
  mongoc_find_and_modify_opts_set_update(opts, update);
  bson_t reply;
  bson_error_t err;
  if (!mongoc_collection_find_and_modify_with_opts(coll, query, opts, &reply, &err)) Die(std::string("lease: ") + err.message);
  bson_iter_t it;
  const bool took = bson_iter_init_find(&it, &reply, "value") && BSON_ITER_HOLDS_DOCUMENT(&it);
  bson_destroy(&reply);
  bson_destroy(update);
  bson_destroy(sort);
  mongoc_find_and_modify_opts_destroy(opts);
  return took;
}

int Scan(const Args& a) {
  mongoc_client_pool_t* pool = Pool(a.Need("mongo"));
  mongoc_client_t* mc = mongoc_client_pool_pop(pool);
  mongoc_collection_t* coll = mongoc_client_get_collection(mc, a.Need("db").c_str(), "payments");
  const long due = a.Num("due", 20);
  const int64_t now = NowMillis();
  bson_error_t err;
  auto due_again = [&] {
    bson_t* filter = BCON_NEW("project", BCON_UTF8("scan"));
    bson_t* update = BCON_NEW("$set", "{", "leaseTime", BCON_DATE_TIME(now - 60000), "}");
    if (!mongoc_collection_update_many(coll, filter, update, nullptr, nullptr, &err)) Die(std::string("reset: ") + err.message);
    bson_destroy(update);
    bson_destroy(filter);
  };
  for (long i = 0; i < due; ++i) {
    const std::string order = paysvc::utils::ObjectId::New().Hex();
    bson_t* doc = BCON_NEW("_id", BCON_UTF8(("scan_" + order).c_str()), "project", BCON_UTF8("scan"), "orderId",
                           BCON_UTF8(order.c_str()), "payMode", BCON_INT32(1), "mode", BCON_INT32(1), "state",
                           BCON_UTF8("pending"), "nextCheckTime", BCON_DATE_TIME(now - 60000 + i), "expireTime",
                           BCON_DATE_TIME(now + 600000), "leaseTime", BCON_DATE_TIME(now - 60000));
    if (!mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &err)) Die(std::string("insert: ") + err.message);
    bson_destroy(doc);
  }
  const int64_t until = now + 60000;
  auto t0 = Clock::now();
  {
    bson_t* q = DueFilter(now, true);
    if (!LeaseOne(coll, q, true, until)) Die("the first release's lease found none due");
    bson_destroy(q);
  }
  const double old_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  due_again();
  t0 = Clock::now();
  std::vector<std::string> ids;
  {
    bson_t* q = DueFilter(now, true);
    bson_t* opts = BCON_NEW("sort", "{", "nextCheckTime", BCON_INT32(1), "}", "limit", BCON_INT64(due), "projection", "{",
                            "_id", BCON_INT32(1), "}");
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, q, opts, nullptr);
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cur, &doc)) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_UTF8(&it)) ids.emplace_back(bson_iter_utf8(&it, nullptr));
    }
    if (mongoc_cursor_error(cur, &err)) Die(std::string("find: ") + err.message);
    mongoc_cursor_destroy(cur);
    bson_destroy(opts);
    bson_destroy(q);
  }
  for (const std::string& id : ids) {
    bson_t* q = DueFilter(now, true);
    BCON_APPEND(q, "_id", BCON_UTF8(id.c_str()));
    LeaseOne(coll, q, false, until);
    bson_destroy(q);
  }
  const double new_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  bson_t* filter = BCON_NEW("project", BCON_UTF8("scan"));
  mongoc_collection_delete_many(coll, filter, nullptr, nullptr, &err);
  bson_destroy(filter);
  std::printf("old_lease_ms=%.0f new_scan_ms=%.0f due=%ld leased=%zu\n", old_ms, new_ms, due, ids.size());
  mongoc_collection_destroy(coll);
  mongoc_client_pool_push(pool, mc);
  mongoc_client_pool_destroy(pool);
  return 0;
}

int Count(const Args& a) {
  natsConnection* nc = Connect(a.Need("nats"));
  jsCtx* js = Js(nc);
  jsStreamInfo* si = nullptr;
  jsErrCode jerr{};
  uint64_t n = 0;
  if (js_GetStreamInfo(&si, js, a.Need("stream").c_str(), nullptr, &jerr) == NATS_OK) {
    n = si->State.Msgs;
    jsStreamInfo_Destroy(si);
  }
  std::printf("%llu\n", static_cast<unsigned long long>(n));
  return 0;
}

int Drop(const Args& a) {
  natsConnection* nc = Connect(a.Need("nats"));
  jsCtx* js = Js(nc);
  jsErrCode jerr{};
  js_DeleteStream(js, a.Need("stream").c_str(), nullptr, &jerr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: load gateway|point|responder|request|beast|post|jspub|ledger|floor|seed|scan|count|drop ...");
  const std::string cmd = argv[1];
  sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const Args a = Parse(argc, argv);
  if (cmd == "gateway") return Gateway(a);
  if (cmd == "point") return Point(a);
  if (cmd == "responder") return Responder(a);
  if (cmd == "request") return Request(a);
  if (cmd == "beast") return Beast(a);
  if (cmd == "post") return Post(a);
  if (cmd == "jspub") return JsPub(a);
  if (cmd == "ledger") return LedgerOps(a);
  if (cmd == "floor") return Floor(a);
  if (cmd == "seed") return Seed(a);
  if (cmd == "scan") return Scan(a);
  if (cmd == "count") return Count(a);
  if (cmd == "drop") return Drop(a);
  Die("unknown command " + cmd);
}
