// The service's bus from a shell: one request and its reply envelope, or an
// application's payment outcomes as its durable consumers receive them.
//
//   buscall pay.single.crateQr '{"_id":"...","amount":12.5,"payMode":0,"project":"mall"}'
//   buscall --watch mall
//   buscall --peek mall
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "comm/bus_observer.hpp"
#include "comm/nats_bus.hpp"
#include "comm/nats_handles.hpp"
#include "comm/nats_stream.hpp"
#include "comm/nats_watcher.hpp"
#include "comm/pay/records.hpp"
#include "comm/signal_task.hpp"
#include "tools/option.hpp"
#include "utils/error.hpp"
#include "utils/printer.hpp"

namespace {

using namespace paysvc;

constexpr std::string_view kUsage =
    "usage: buscall [-v] [--nats URL] [--timeout SECONDS] SUBJECT JSON\n"
    "       buscall [-v] [--nats URL] [--timeout SECONDS] [--count N] --watch|--peek PROJECT\n"
    "  SUBJECT JSON     sends JSON as a request on SUBJECT and prints the reply; exit 0 when it is\n"
    "                   an envelope with ErrorNo 200, 1 for any other reply, none in time, or no server\n"
    "  --watch PROJECT  prints PROJECT's payment events, one line \"SUBJECT JSON\" each, taking them\n"
    "                   through the application's durable consumers (and acknowledging them)\n"
    "  --peek PROJECT   prints the same events still waiting in PROJECT's streams, and then those that\n"
    "                   come, reading them without a consumer: the application still gets every one\n"
    "                   (both say so on standard error while NATS is away, and go on once it is back)\n"
    "  --count N        with --watch or --peek: ends after N events (exit 0), or 1 when --timeout\n"
    "                   passes first; without it, they run for --timeout (exit 0) or until Ctrl-C (130)\n"
    "  --nats URL       the NATS server (default: $NATS, else nats://127.0.0.1:4222)\n"
    "  --timeout SECONDS  the wait for a reply (default 10), or for N events (default: none)\n"
    "  -v, --verbose    the bus library's connection lines on standard error\n";

// Our own output: the bus library writes its console lines to standard
// output, which main points at standard error so that this one holds only
// replies and events.
int g_out = 1;

void Out(std::string_view line) { (void)utils::WriteAll(g_out, std::string(line) + "\n"); }

// The default status 1 stands for a request or watch that failed; callers pass 2 for unusable
// arguments. Returning the status lets them report and leave in one statement.
int Fail(std::string_view text, int status = 1) {
  (void)utils::WriteAll(2, "buscall: " + std::string(text) + "\n");
  return status;
}

int Usage(std::string_view why) {
  if (!why.empty()) (void)utils::WriteAll(2, "buscall: " + std::string(why) + "\n");
  (void)utils::WriteAll(2, std::string(kUsage));
  return 2;
}

struct Options {
  std::string nats;
  std::optional<double> timeout_s;
  std::optional<long> count;
  std::string watch;
  bool peek = false;  // watch without taking the events
  std::vector<std::string> positional;
  bool verbose = false;
};

// The whole text has to be a number, so "5s" is refused. Writing !(d > 0) instead of d <= 0 also
// refuses NaN, for which both comparisons are false.
std::optional<double> ParseSeconds(const std::string& v) {
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || p != v.data() + v.size() || !(d > 0)) return std::nullopt;
  return d;
}

int Call(comm::NatsBus& bus, const Options& o) {
  const std::string& subject = o.positional[0];
  const std::string& body = o.positional[1];
  const double seconds = o.timeout_s.value_or(10);
  // The service is told the wait, so that it stops working for a reply nobody waits for.
  const auto wait = std::chrono::duration_cast<comm::Duration>(std::chrono::duration<double>(seconds));
  auto reply = bus.RequestBytes(subject, body, wait, wait);
  if (!reply) {
    if (reply.error().code == NATS_TIMEOUT) {
      return Fail(utils::Sprintf("no reply on %s within %vs", subject, seconds));
    }
    if (reply.error().code == NATS_NO_RESPONDERS) return Fail("nothing serves " + subject + " (is paysvc running?)");
    return Fail("request on " + subject + " failed: " + reply.error().text);
  }
  Out(*reply);
  auto env = comm::NatsResponseFromJson(*reply);
  return env && env->ErrorNo == 200 ? 0 : 1;
}

// Shared with the watchers' callbacks, which may still run after Watch has
// returned and until the process ends.
struct WatchState {
  std::mutex mu;
  std::condition_variable cv;
  long seen = 0;
  bool ended = false;
  bool interrupted = false;

  void Shown() {
    std::lock_guard lk(mu);
    ++seen;
    cv.notify_all();
  }
};

// Says on standard error when the connection goes and comes back: events
// stop meanwhile, and a silent watcher would look like one with no events.
class ConnectionNotes : public comm::BusObserver {
 public:
  explicit ConnectionNotes(std::string url) : url_(std::move(url)) {}
  void Connection(bool connected) override {
    (void)utils::WriteAll(2, connected ? "buscall: NATS is back at " + url_ + "; watching again\n"
                                       : "buscall: lost NATS at " + url_ + "; waiting for it to come back\n");
  }

 private:
  std::string url_;
};

// The application's two streams: success and failure.
utils::Result<std::vector<comm::StreamAddress>> AppStreams(const std::string& project) {
  std::vector<comm::StreamAddress> streams;
  for (const auto& address : {comm::pay::NewAppPaySuccSubject(project), comm::pay::NewAppPayFailSubject(project)}) {
    auto a = comm::ParseStreamAddress(address);
    if (!a) return std::unexpected(a.error());
    streams.push_back(*a);
  }
  return streams;
}

// Reads the streams' messages by sequence, as the stream keeps them, and
// then the new ones as they come: no consumer, so nothing is taken from the
// application (a work-queue stream admits no second consumer anyway).
void Peek(comm::NatsBus& bus, const std::vector<comm::StreamAddress>& streams, const std::shared_ptr<WatchState>& st) {
  jsCtx* raw = nullptr;
  if (natsConnection_JetStream(&raw, bus.GetNatsConn(), nullptr) != NATS_OK) return;
  comm::JsCtxPtr js(raw);
  std::vector<uint64_t> next(streams.size(), 0);
  while (true) {
    {
      std::lock_guard lk(st->mu);
      if (st->interrupted) return;
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      jsStreamInfo* info_raw = nullptr;
      // No stream yet (no event so far) or no connection: asked again shortly.
      if (js_GetStreamInfo(&info_raw, js.get(), streams[i].Stream.c_str(), nullptr, nullptr) != NATS_OK) continue;
      comm::JsStreamInfoPtr info(info_raw);
      next[i] = std::max(next[i], info->State.FirstSeq);
      for (; next[i] != 0 && next[i] <= info->State.LastSeq; ++next[i]) {
        natsMsg* m = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        const natsStatus s = js_GetMsg(&m, js.get(), streams[i].Stream.c_str(), next[i], nullptr, &jerr);
        if (s == NATS_NOT_FOUND || jerr == JSNoMessageFoundErr) continue;  // taken by the application, or deleted
        if (s != NATS_OK) break;            // asked again on the next round
        comm::NatsMsgPtr msg(m);
        Out(std::string(comm::MsgSubject(msg.get())) + " " + std::string(comm::MsgData(msg.get())));
        st->Shown();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

int Watch(comm::NatsBus& bus, const Options& o) {
  auto st = std::make_shared<WatchState>();
  auto streams = AppStreams(o.watch);
  if (!streams) return Fail(streams.error().text, 2);
  auto print = [st](comm::StreamMsg& m) {
    // Acknowledged once shown: a consumer that took an event owns it.
    Out(std::string(m.Subject()) + " " + std::string(m.Data()));
    (void)m.Ack();
    st->Shown();
  };
  if (!o.peek) {
    std::vector<comm::NatsStreamWather> watchers;
    for (const auto& a : *streams) {
      comm::NatsStreamWather w;
      w.Stream = a.Stream;
      w.Topic = a.Topic;
      w.Queue = a.Queue;
      w.Cb2 = print;
      watchers.push_back(std::move(w));
    }
    bus.AddStreamWacher(std::move(watchers));
  }
  comm::OnTermSignals([st] {
    std::lock_guard lk(st->mu);
    st->interrupted = true;
    st->cv.notify_all();
  });
  std::thread loop([&bus, st] {
    bus.Run();
    std::lock_guard lk(st->mu);
    st->ended = true;
    st->cv.notify_all();
  });
  std::thread peek;
  if (o.peek) peek = std::thread([&bus, streams = *streams, st] { Peek(bus, streams, st); });
  int status = 0;
  {
    std::unique_lock lk(st->mu);
    auto done = [&] { return st->interrupted || st->ended || (o.count && st->seen >= *o.count); };
    if (o.timeout_s) {
      // Without a count, the time is simply how long to watch.
      if (!st->cv.wait_for(lk, std::chrono::duration<double>(*o.timeout_s), done) && o.count) {
        status = Fail(utils::Sprintf("%v of %v events within %vs", st->seen, *o.count, *o.timeout_s));
      }
    } else {
      st->cv.wait(lk, done);
    }
    if (status == 0 && st->interrupted) status = 130;
  }
  // The acknowledgements go out before the process ends. The connection is
  // not closed under the watchers' pending fetches: main ends the process at
  // once, with the loop still running.
  if (natsConnection* nc = bus.GetNatsConn()) (void)natsConnection_FlushTimeout(nc, 1000);
  loop.detach();
  if (peek.joinable()) peek.detach();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const char* env = std::getenv("NATS"); env != nullptr && *env != '\0') o.nats = env;
  if (o.nats.empty()) o.nats = comm::kDefaultNatsUrl;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (arg == "-v" || arg == "--verbose") {
      o.verbose = true;
      continue;
    }
    if (!arg.starts_with("-") || arg == "-") {
      o.positional.push_back(arg);
      continue;
    }
    auto option = tools::TakeOption(argc, argv, i);
    if (!option) return Usage(arg + " wants a value");
    const auto& [name, value] = *option;
    if (name == "nats") {
      o.nats = value;
    } else if (name == "watch" || name == "peek") {
      if (!o.watch.empty()) return Usage("one of --watch and --peek");
      o.watch = value;
      o.peek = name == "peek";
    } else if (name == "timeout") {
      o.timeout_s = ParseSeconds(value);
      if (!o.timeout_s) return Usage("--timeout wants a positive number of seconds, got " + value);
    } else if (name == "count") {
      long n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || n <= 0) {
        return Usage("--count wants a positive whole number, got " + value);
      }
      o.count = n;
    } else {
      return Usage("unknown option " + arg);
    }
  }
  if (o.watch.empty() ? o.positional.size() != 2 : !o.positional.empty()) return Usage("");
  if (o.count && o.watch.empty()) return Usage("--count goes with --watch or --peek");
  if (o.watch.empty()) {
    boost::system::error_code ec;
    boost::json::parse(o.positional[1], ec);
    if (ec) return Usage("the request is not JSON: " + ec.message());
  }

  // Replies and events keep standard output to themselves; the library's
  // connection lines go to standard error with --verbose, else nowhere.
  g_out = ::dup(1);
  const int chatter = o.verbose ? 2 : ::open("/dev/null", O_WRONLY);
  if (g_out < 0 || chatter < 0 || ::dup2(chatter, 1) < 0) return Fail("cannot set up standard output");

  // A watch outlives a NATS restart: reconnects without a limit, one a second.
  comm::BusOptions bus_options;
  // A watch says when NATS goes away and when it is back.
  if (!o.watch.empty()) bus_options.Observer = std::make_shared<ConnectionNotes>(o.nats);
  auto bus = comm::NewNatsBus(o.nats, o.watch.empty() ? 0 : -1, 1, {}, std::move(bus_options));
  if (!bus) return Fail("cannot connect to NATS at " + o.nats + ": " + bus.error().text);
  const int status = o.watch.empty() ? Call(**bus, o) : Watch(**bus, o);
  std::fflush(nullptr);
  // The loop's watchers may still be waiting on a fetch; no need to wait for
  // them or run static destructors under them.
  std::quick_exit(status);
}
