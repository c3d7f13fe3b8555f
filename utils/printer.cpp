#include "utils/printer.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "utils/clock.hpp"
#include "utils/utf8.hpp"
#include "utils/thread_name.hpp"

namespace paysvc::utils {

namespace {

// Digits and decimal exponent of the shortest form that reads back.
struct Digits {
  bool neg = false;
  std::string digits;  // no leading zeros, at least one digit
  int exp = 0;         // value = 0.d1d2d3... * 10^(exp+1)
};

Digits Shortest(double v) {
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view s(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  Digits d;
  if (!s.empty() && s.front() == '-') {
    d.neg = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), d.exp);
  return d;
}

std::string FormatE(const Digits& d) {
  std::string out = d.neg ? "-" : "";
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  int e = d.exp;
  out.push_back(e < 0 ? '-' : '+');
  if (e < 0) e = -e;
  if (e < 10) out.push_back('0');
  out += std::to_string(e);
  return out;
}

std::string FormatF(const Digits& d) {
  std::string out = d.neg ? "-" : "";
  const int dp = d.exp + 1;  // digits before the point
  const int nd = static_cast<int>(d.digits.size());
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += d.digits;
  } else if (dp >= nd) {
    out += d.digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(dp));
  }
  return out;
}

std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

std::string BadVerb(char verb, const FormatArg& a) {
  std::string out = "%!";
  out.push_back(verb);
  out += "(";
  out += a.type_name;
  out += "=";
  out += a.text;
  out += ")";
  return out;
}

// Go's %q of a text: double quotes, with backslash escapes for quotes,
// backslashes, control characters (\a \b \f \n \r \t \v by name, others
// as \xNN) and each byte that is not part of a well-formed UTF-8 sequence.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex_byte = [&](std::string& out, unsigned char c) {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  };
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      unsigned cp = 0;
      const size_t len = Utf8Sequence(s, i, cp);
      if (len == 0) {
        hex_byte(out, c);
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          hex_byte(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out += "\"";
  return out;
}

std::string FixedPoint(double v, int precision) {
  if (!std::isfinite(v)) return NonFinite(v);
  std::array<char, 512> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, precision);
  if (res.ec != std::errc()) return FormatFloatDefault(v);
  return std::string(buf.data(), res.ptr);
}

struct VerbFlags {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  int width = -1;
  int precision = -1;
};

std::string Pad(std::string piece, const VerbFlags& flags, bool numeric) {
  if (flags.width < 0 || static_cast<int>(piece.size()) >= flags.width) return piece;
  const size_t fill = static_cast<size_t>(flags.width) - piece.size();
  if (flags.minus) return piece + std::string(fill, ' ');
  if (flags.zero && numeric) {
    const size_t sign = (!piece.empty() && (piece[0] == '-' || piece[0] == '+')) ? 1 : 0;
    piece.insert(sign, fill, '0');
    return piece;
  }
  return std::string(fill, ' ') + piece;
}

std::string FormatOne(char verb, const VerbFlags& flags, const FormatArg& a) {
  using K = FormatArg::Kind;
  const bool numeric = a.kind == K::kInt || a.kind == K::kUint || a.kind == K::kFloat;
  std::string piece;
  switch (verb) {
    case 'v':
      piece = a.text;
      break;
    case 's':
      if (a.kind == K::kText || a.kind == K::kError || a.kind == K::kValue) {
        piece = a.text;
        if (flags.precision >= 0 && static_cast<size_t>(flags.precision) < piece.size()) {
          piece.resize(static_cast<size_t>(flags.precision));
        }
      } else {
        return BadVerb(verb, a);
      }
      break;
    case 'd':
      if (a.kind == K::kInt || a.kind == K::kUint) {
        piece = a.text;
        if (flags.plus && a.kind == K::kUint) piece.insert(0, "+");
        if (flags.plus && a.kind == K::kInt && a.i >= 0) piece.insert(0, "+");
      } else {
        return BadVerb(verb, a);
      }
      break;
    case 'f':
    case 'F':
      if (a.kind == K::kFloat) {
        piece = FixedPoint(a.f, flags.precision < 0 ? 6 : flags.precision);
      } else {
        return BadVerb(verb, a);
      }
      break;
    case 'q':
      if (a.kind == K::kText || a.kind == K::kError) {
        piece = Quote(a.text);
      } else {
        return BadVerb(verb, a);
      }
      break;
    default:
      return BadVerb(verb, a);
  }
  return Pad(std::move(piece), flags, numeric);
}

// Writes all of text; false with errno set on failure.
bool RawWrite(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes text and then tail at once, retrying short writes under a
// process-wide lock so that no other text lands in the middle.
Result<void> WriteJoined(int fd, std::string_view text, std::string_view tail) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  bool ok = true;
  if (tail.empty()) {
    ok = RawWrite(fd, text);
  } else {
    std::string joined;
    joined.reserve(text.size() + tail.size());
    joined.append(text).append(tail);
    ok = RawWrite(fd, joined);
  }
  if (!ok) return Fail(std::string("write: ") + std::strerror(errno), errno);
  return Ok();
}

// Standard output. Direct until Buffer(); then the callers only append, and one
// thread writes what gathers over a moment (or up to a batch), so that a busy
// service makes one system call, and one wake-up, for many lines.
class Console {
 public:
  static Console& Get() {
    // Never destroyed: its thread may still write while the process ends.
    static Console* console = new Console();
    return *console;
  }

  // The texts are appended as one, so that nothing lands between them. A
  // full buffer waits for room only while the output takes what the writer
  // hands it; once the output stops being read (a stalled collector, a
  // pager) the texts are dropped: the callers are request paths that must go on.
  Result<void> Write(std::string_view text, std::string_view tail = {}) {
    std::unique_lock lock(mu_);
    if (!buffering_) return WriteJoined(1, text, tail);
    const size_t size = text.size() + tail.size();
    // A text alone larger than the buffer still goes into an empty one.
    auto fits = [&] { return pending_.empty() || pending_.size() + size <= kMaxPending; };
    while (dropped_ == 0 && !fits()) {
      const auto now = std::chrono::steady_clock::now();
      if (write_started_ && now - *write_started_ >= kStalled) break;
      room_.wait_until(lock, (write_started_ ? *write_started_ : now) + kStalled);
    }
    // Once one text is dropped, every later one is too until the writer takes
    // the buffer, so that the notice of the gap stands where the gap is.
    if (dropped_ > 0 || !fits()) {
      ++dropped_;
      std::shared_ptr<ConsoleObserver> observer = observer_;
      lock.unlock();
      if (observer) observer->ConsoleDropped(1);
      return Ok();
    }
    const size_t before = pending_.size();
    pending_.append(text).append(tail);
    appended_ += text.size() + tail.size();
    // A writer that is gathering takes the text at the end of its moment,
    // so a steady flow of lines costs its callers no wake-up: only the first
    // text after a quiet moment wakes it, or a full batch.
    if ((before == 0 && idle_) || (before < kBatch && pending_.size() >= kBatch)) wake_.notify_one();
    return Ok();
  }

  void Buffer() {
    std::lock_guard lock(mu_);
    if (buffering_) return;
    buffering_ = true;
    std::thread([this] {
      NameThread("console");
      Loop();
    }).detach();
    std::atexit([] { Console::Get().Flush(std::chrono::seconds(2), true); });
    std::at_quick_exit([] { Console::Get().Flush(std::chrono::seconds(2), true); });
    for (int sig : kFatalSignals) {
      struct sigaction sa {};
      sa.sa_sigaction = &Console::OnFatalSignal;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, &previous_[sig]);
    }
  }

  // patient: wait the whole limit for a writer blocked on its output (at the
  // end of the process); else give up once the output is seen not to be read,
  // since the caller is a request path.
  void Flush(std::chrono::milliseconds limit, bool patient) {
    std::unique_lock lock(mu_);
    if (!buffering_) return;
    const uint64_t target = appended_;
    ++flushing_;
    wake_.notify_one();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (written_ < target && dropped_ == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      if (!patient && write_started_ && now - *write_started_ >= kStalled) break;
      written_cv_.wait_until(lock, std::min(deadline, now + kStalled));
    }
    --flushing_;
  }

  void SetObserver(std::shared_ptr<ConsoleObserver> observer) {
    std::lock_guard lock(mu_);
    observer_ = std::move(observer);
  }

 private:
  static constexpr size_t kMaxPending = 1 << 20;
  // A write of the writer blocked this long means nobody reads the output now.
  static constexpr auto kStalled = std::chrono::milliseconds(100);
  // A busy moment's lines gather this long, or up to a batch, into one write.
  static constexpr size_t kBatch = 64 * 1024;
  static constexpr auto kGather = std::chrono::milliseconds(2);
  static constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

  Console() = default;

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait_for(lock, kGather, [&] { return flushing_ > 0 || pending_.size() >= kBatch; });
      if (pending_.empty()) {
        // A whole moment without a line: sleep until the next one.
        idle_ = true;
        wake_.wait(lock, [&] { return !pending_.empty(); });
        idle_ = false;
        continue;
      }
      writing_.swap(pending_);
      room_.notify_all();
      if (dropped_ > 0) {
        // The output took the previous batch: writing resumes, after the gap.
        writing_ += Sprintf("%s console: %d lines dropped while standard output was not read\n", ConsoleTimestamp(),
                            dropped_);
        dropped_ = 0;
      }
      write_started_ = std::chrono::steady_clock::now();
      lock.unlock();
      // A batch that cannot be written has nowhere better to go.
      (void)RawWrite(1, writing_);
      lock.lock();
      write_started_.reset();
      written_ += writing_.size();
      writing_.clear();
      if (writing_.capacity() > kMaxPending) writing_.shrink_to_fit();
      written_cv_.notify_all();
    }
  }

  // The process is about to die: give the writer thread a moment to finish
  // its batch, then write what is still pending, and let the signal take its
  // previous course. No waiting on locks: the failing thread may hold one.
  static void OnFatalSignal(int sig, siginfo_t* info, void* ctx) {
    Console& c = Get();
    for (int i = 0; i < 200; ++i) {
      if (c.mu_.try_lock()) {
        const bool idle = c.writing_.empty();
        if (idle || i == 199) {
          // A writer still blocked on an output nobody reads would block this
          // write too, and the process would hang instead of ending.
          if (idle) (void)RawWrite(1, c.pending_);
          c.pending_.clear();
          c.mu_.unlock();
          break;
        }
        c.mu_.unlock();
      }
      struct timespec ms {0, 5'000'000};
      ::nanosleep(&ms, nullptr);
    }
    const struct sigaction& prev = c.previous_[sig];
    if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
      prev.sa_sigaction(sig, info, ctx);
      return;
    }
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
      prev.sa_handler(sig);
      return;
    }
    // Back to the default action; the signal, blocked while this runs, then ends the process.
    ::sigaction(sig, &prev, nullptr);
    ::raise(sig);
  }

  std::mutex mu_;
  std::condition_variable wake_;        // the writer: something pending
  std::condition_variable room_;        // appenders: the buffer has room again
  std::condition_variable written_cv_;  // flushers: a batch is written
  std::string pending_;
  std::string writing_;
  uint64_t appended_ = 0;
  uint64_t written_ = 0;
  int flushing_ = 0;  // callers of Flush waiting: no gathering then
  uint64_t dropped_ = 0;  // texts dropped since the writer last took the buffer
  std::optional<std::chrono::steady_clock::time_point> write_started_;  // the writer's write in progress
  std::shared_ptr<ConsoleObserver> observer_;
  bool idle_ = false;  // the writer sleeps until a text comes
  bool buffering_ = false;
  struct sigaction previous_[NSIG] {};
};

}  // namespace

std::string FormatFloatDefault(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const Digits d = Shortest(v);
  // Go's %v of a float64: exponent form when the decimal exponent is below
  // -4 or at least 6, else plain decimal.
  if (d.exp < -4 || d.exp >= 6) return FormatE(d);
  return FormatF(d);
}

namespace detail {

std::string JoinList(std::span<const FormatArg> args) {
  return "[" + JoinSpaced(args) + "]";
}

}  // namespace detail

std::string JoinSpaced(std::span<const FormatArg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out.push_back(' ');
    out += args[k].text;
  }
  return out;
}

std::string FormatTemplate(std::string_view tmpl, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  size_t next = 0;
  size_t k = 0;
  while (k < tmpl.size()) {
    const char c = tmpl[k];
    if (c != '%') {
      out.push_back(c);
      ++k;
      continue;
    }
    ++k;
    VerbFlags flags;  // %+v needs nothing of its own: records and errors print the same
    for (; k < tmpl.size(); ++k) {
      const char f = tmpl[k];
      if (f == '-') flags.minus = true;
      else if (f == '0') flags.zero = true;
      else if (f == '+') flags.plus = true;
      else if (f == ' ' || f == '#') continue;
      else break;
    }
    auto number = [&](int& into) {
      if (k < tmpl.size() && tmpl[k] >= '0' && tmpl[k] <= '9') {
        into = 0;
        while (k < tmpl.size() && tmpl[k] >= '0' && tmpl[k] <= '9') {
          into = std::min(into * 10 + (tmpl[k] - '0'), 1 << 20);
          ++k;
        }
      }
    };
    number(flags.width);
    if (k < tmpl.size() && tmpl[k] == '.') {
      ++k;
      flags.precision = 0;
      number(flags.precision);
    }
    if (k >= tmpl.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = tmpl[k++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    out += FormatOne(verb, flags, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t j = next; j < args.size(); ++j) {
      if (j > next) out += ", ";
      out += args[j].type_name;
      out += "=";
      out += args[j].text;
    }
    out += ")";
  }
  return out;
}

Result<void> WriteAll(int fd, std::string_view text) {
  if (fd == 1) return Console::Get().Write(text);
  if (fd == 2) FlushConsole();
  return WriteJoined(fd, text, {});
}

Result<void> WriteLine(int fd, std::string_view line) {
  if (fd == 1) return Console::Get().Write(line, "\n");
  if (fd == 2) FlushConsole();
  return WriteJoined(fd, line, "\n");
}

void BufferConsole() { Console::Get().Buffer(); }

void FlushConsole(std::chrono::milliseconds limit) { Console::Get().Flush(limit, false); }

void SetConsoleObserver(std::shared_ptr<ConsoleObserver> observer) { Console::Get().SetObserver(std::move(observer)); }

}  // namespace paysvc::utils
