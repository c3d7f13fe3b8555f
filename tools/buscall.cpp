// The service's bus from a shell: one request and its reply envelope, or an
// application's payment outcomes as its durable consumers receive them.
//
//   buscall pay.single.crateQr '{"_id":"...","amount":12.5,"payMode":0,"project":"mall"}'
//   buscall --watch mall
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "comm/nats_bus.hpp"
#include "comm/nats_stream.hpp"
#include "comm/nats_watcher.hpp"
#include "comm/pay/records.hpp"
#include "comm/signal_task.hpp"
#include "tools/option.hpp"
#include "utils/error.hpp"
#include "utils/printer.hpp"

namespace {

using namespace paysvc;

// Must stay a string literal: main hands its data() to fputs, which needs the terminating NUL that
// a string_view does not promise.
constexpr std::string_view kUsage =
    "usage: buscall [-v] [--nats URL] [--timeout SECONDS] SUBJECT JSON\n"
    "       buscall [-v] [--nats URL] [--timeout SECONDS] [--count N] --watch PROJECT\n"
    "  SUBJECT JSON     sends JSON as a request on SUBJECT and prints the reply; exit 0 when it is\n"
    "                   an envelope with ErrorNo 200, 1 for any other reply, none in time, or no server\n"
    "  --watch PROJECT  prints PROJECT's payment events, one line \"SUBJECT JSON\" each, taking them\n"
    "                   through the application's durable consumers (and acknowledging them)\n"
    "  --count N        with --watch: ends after N events (exit 0), or 1 when --timeout passes first;\n"
    "                   without it, --watch runs for --timeout (exit 0) or until Ctrl-C (exit 130)\n"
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
  // Stays unset when not given, because the default depends on the mode: 10 seconds for a request,
  // no limit for a watch.
  std::optional<double> timeout_s;
  std::optional<long> count;
  std::string watch;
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

// Expects exactly two positional arguments, which main has checked along with the JSON.
int Call(comm::NatsBus& bus, const Options& o) {
  const std::string& subject = o.positional[0];
  const std::string& body = o.positional[1];
  const double seconds = o.timeout_s.value_or(10);
  auto reply = bus.RequestBytes(subject, body, std::chrono::duration_cast<comm::Duration>(
                                                   std::chrono::duration<double>(seconds)));
  if (!reply) {
    if (reply.error().code == NATS_TIMEOUT) {
      return Fail(utils::Sprintf("no reply on %s within %vs", subject, seconds));
    }
    if (reply.error().code == NATS_NO_RESPONDERS) return Fail("nothing serves " + subject + " (is paysvc running?)");
    return Fail("request on " + subject + " failed: " + reply.error().text);
  }
  // Printed before it is decoded, so a reply that is no envelope is still shown, and then gives
  // status 1.
  Out(*reply);
  auto env = comm::NatsResponseFromJson(*reply);
  return env && env->ErrorNo == 200 ? 0 : 1;
}

// Prints events until the count is reached, the time is up, a signal arrives or the bus loop ends.
// The event callback, the signal callback and the loop thread each change the shared state under
// mu and notify cv; this function waits on it and derives the exit status.
int Watch(comm::NatsBus& bus, const Options& o) {
  std::mutex mu;
  std::condition_variable cv;
  long seen = 0;
  bool ended = false;
  bool interrupted = false;
  auto print = [&](comm::StreamMsg& m) {
    // Acknowledged once shown: a consumer that took an event owns it.
    Out(std::string(m.Subject()) + " " + std::string(m.Data()));
    (void)m.Ack();
    std::lock_guard lk(mu);
    // Counted after printing and acknowledging, so the wait below cannot end on an event that has
    // not been shown yet.
    ++seen;
    cv.notify_all();
  };
  std::vector<comm::NatsStreamWather> watchers;
  // Success and failure events have separate addresses, hence two watchers sharing one callback
  // and one counter. An address that does not parse ends the run with status 2 before anything is
  // added to the bus.
  for (const auto& address : {comm::pay::NewAppPaySuccSubject(o.watch), comm::pay::NewAppPayFailSubject(o.watch)}) {
    auto a = comm::ParseStreamAddress(address);
    if (!a) return Fail(a.error().text, 2);
    comm::NatsStreamWather w;
    w.Stream = a->Stream;
    w.Topic = a->Topic;
    w.Queue = a->Queue;
    w.Cb2 = print;
    watchers.push_back(std::move(w));
  }
  bus.AddStreamWacher(std::move(watchers));
  comm::OnTermSignals([&] {
    std::lock_guard lk(mu);
    interrupted = true;
    cv.notify_all();
  });
  // Run blocks, so it gets its own thread and leaves this one free to wait with a time limit.
  // Should it return by itself, ended wakes the wait, which without a timeout could otherwise last
  // forever.
  std::thread loop([&bus, &mu, &cv, &ended] {
    bus.Run();
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  });
  int status = 0;
  {
    std::unique_lock lk(mu);
    // Evaluated with mu held, as seen and the two flags change on other threads. Without --count,
    // the number of events never ends the wait.
    auto done = [&] { return interrupted || ended || (o.count && seen >= *o.count); };
    if (o.timeout_s) {
      // Without a count, the time is simply how long to watch.
      if (!cv.wait_for(lk, std::chrono::duration<double>(*o.timeout_s), done) && o.count) {
        status = Fail(utils::Sprintf("%v of %v events within %vs", seen, *o.count, *o.timeout_s));
      }
    } else {
      cv.wait(lk, done);
    }
    // 130 is the shell's convention for an end by Ctrl-C, 128 plus signal number 2. A timeout
    // already reported keeps its status 1.
    if (status == 0 && interrupted) status = 130;
  }
  // Called after the block above has released mu, since the callbacks and the loop thread need
  // that lock to finish.
  bus.Quit();
  // main ends the process at once, with the loop still waiting for the bus's end.
  loop.detach();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // An empty NATS variable counts as unset. The option loop runs later, so --nats overrides both
  // the variable and the default.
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
    // A lone "-" is taken as a positional argument, not as an option.
    if (!arg.starts_with("-") || arg == "-") {
      o.positional.push_back(arg);
      continue;
    }
    auto option = tools::TakeOption(argc, argv, i);
    if (!option) return Usage(arg + " wants a value");
    const auto& [name, value] = *option;
    if (name == "nats") {
      o.nats = value;
    } else if (name == "watch") {
      o.watch = value;
    } else if (name == "timeout") {
      o.timeout_s = ParseSeconds(value);
      if (!o.timeout_s) return Usage("--timeout wants a positive number of seconds, got " + value);
    } else if (name == "count") {
      long n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Three checks: the text is a number that fits, nothing follows it ("5x" stops early), and
      // it is above zero.
      if (ec != std::errc() || p != value.data() + value.size() || n <= 0) {
        return Usage("--count wants a positive whole number, got " + value);
      }
      o.count = n;
    } else {
      return Usage("unknown option " + arg);
    }
  }
  // A request needs exactly two positional arguments, a watch none. An empty --watch value counts
  // as no watch.
  if (o.watch.empty() ? o.positional.size() != 2 : !o.positional.empty()) return Usage("");
  if (o.count && o.watch.empty()) return Usage("--count goes with --watch");
  // Parsed just to catch a typing mistake before connecting; the text itself is sent unchanged.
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

  auto bus = comm::NewNatsBus(o.nats, 0, 1, {});
  if (!bus) return Fail("cannot connect to NATS at " + o.nats + ": " + bus.error().text);
  const int status = o.watch.empty() ? Call(**bus, o) : Watch(**bus, o);
  // quick_exit does not flush stdio buffers, so pending text would vanish without this.
  std::fflush(nullptr);
  // The loop's watchers may still be waiting on a fetch; no need to wait for
  // them or run static destructors under them.
  std::quick_exit(status);
}
