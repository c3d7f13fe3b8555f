// Plain console lines and the small Go-style formatter behind them and the logger.
//
// A plain line is its values in their default form separated by single spaces,
// ended by a line feed, and handed to standard output in one write so that lines
// of different threads never interleave.
//
// Default forms (%v): texts as they are, integers in decimal, booleans as
// true/false, floating-point numbers in the shortest form that reads back
// (exponent form below 1e-4 and from 1e6 on: 1e-05, 123456, 1e+06,
// 1.5e+07), an Error or exception as its text, an ObjectId as its 24 hex digits,
// an empty optional as <nil>, a record with a ToJson(record) function as that
// JSON, a range as [a b c]. %+v is the same except that records are their JSON
// too (the JSON names every field) and errors their text: the text is already
// the detailed form callers see.
//
// Verbs of Sprintf: %v %+v %s %d %q %f (precision, default 6) and %%; flags '-'
// and '0' and a width pad the piece. A verb that does not fit its argument, a
// missing or surplus argument are written as Go writes them: %!d(string=abc),
// %!s(MISSING), %!(EXTRA int=1).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/error.hpp"
#include "utils/object_id.hpp"

namespace paysvc::utils {

// One argument in the forms the verbs need; built by MakeFormatArg.
struct FormatArg {
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kError, kValue };
  Kind kind = Kind::kValue;
  std::string text;     // the default form; for kText the text itself
  int64_t i = 0;        // kInt, kBool (0/1)
  uint64_t u = 0;       // kUint
  double f = 0;         // kFloat
  std::string_view type_name;  // in the %!verb(type=value) forms
};

// The default form of a floating-point number (Go's %v).
std::string FormatFloatDefault(double v);

template <class T>
FormatArg MakeFormatArg(const T& v);

namespace detail {

template <class T>
concept HasToJson = requires(const T& v) {
  { ToJson(v) } -> std::convertible_to<std::string>;
};

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

std::string JoinList(std::span<const FormatArg> args);

}  // namespace detail

template <class T>
FormatArg MakeFormatArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  FormatArg a;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = FormatArg::Kind::kBool;
    a.i = v ? 1 : 0;
    a.text = v ? "true" : "false";
    a.type_name = "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    a.kind = FormatArg::Kind::kText;
    a.text = std::string(1, v);
    a.type_name = "string";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = FormatArg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
    a.text = std::to_string(a.i);
    a.type_name = "int";
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = FormatArg::Kind::kUint;
    a.u = static_cast<uint64_t>(v);
    a.text = std::to_string(a.u);
    a.type_name = "uint";
  } else if constexpr (std::is_enum_v<U>) {
    return MakeFormatArg(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = FormatArg::Kind::kFloat;
    a.f = static_cast<double>(v);
    a.text = FormatFloatDefault(a.f);
    a.type_name = "float64";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.text = "<nil>";
    a.type_name = "nil";
  } else if constexpr (detail::TextLike<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) {
        a.text = "<nil>";
        a.type_name = "nil";
        return a;
      }
    }
    a.kind = FormatArg::Kind::kText;
    a.text = std::string(std::string_view(v));
    a.type_name = "string";
  } else if constexpr (std::is_same_v<U, Error>) {
    a.kind = FormatArg::Kind::kError;
    a.text = v.text;
    a.type_name = "error";
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    a.kind = FormatArg::Kind::kError;
    a.text = v.what();
    a.type_name = "error";
  } else if constexpr (std::is_same_v<U, ObjectId>) {
    a.text = v.Hex();
    a.type_name = "ObjectID";
  } else if constexpr (detail::HasToJson<U>) {
    a.text = ToJson(v);
    a.type_name = "record";
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (!v.has_value()) {
      a.text = "<nil>";
      a.type_name = "nil";
      return a;
    }
    return MakeFormatArg(*v);
  } else if constexpr (std::ranges::input_range<U>) {
    std::vector<FormatArg> items;
    for (const auto& item : v) items.push_back(MakeFormatArg(item));
    a.text = detail::JoinList(items);
    a.type_name = "list";
  } else {
    static_assert(sizeof(U) == 0, "no default text form for this type");
  }
  return a;
}

template <class... Args>
std::vector<FormatArg> MakeFormatArgs(const Args&... args) {
  std::vector<FormatArg> out;
  out.reserve(sizeof...(Args));
  (out.push_back(MakeFormatArg(args)), ...);
  return out;
}

// The template with its verbs replaced by the arguments (Go's fmt.Sprintf).
std::string FormatTemplate(std::string_view tmpl, std::span<const FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view tmpl, const Args&... args) {
  return FormatTemplate(tmpl, MakeFormatArgs(args...));
}

// The values separated by single spaces (a plain line without its line feed).
std::string JoinSpaced(std::span<const FormatArg> args);

template <class... Args>
std::string Sprintln(const Args&... args) {
  return JoinSpaced(MakeFormatArgs(args...)) + "\n";
}

// The values as one list: "[a b c]".
template <class... Args>
std::string SprintList(const Args&... args) {
  return detail::JoinList(MakeFormatArgs(args...));
}

// Writes the whole text to a file descriptor in one write where the system
// allows it, retrying short writes under a process-wide lock so that no other
// line lands in the middle. Returns the errno text on failure.
//
// Standard output goes through the console writer: at once, or, once
// BufferConsole has been called, appended to its buffer (then the result is
// always success). Standard error is written at once, after everything
// standard output holds, so that the two keep their order in one file.
Result<void> WriteAll(int fd, std::string_view text);
// The line and a line feed, written as WriteAll writes one text.
Result<void> WriteLine(int fd, std::string_view line);

// From here on, standard output is handed to the system in batches by a writer
// thread, within a few milliseconds, in the order the texts were appended, each
// text whole. No caller waits for an output nobody reads: a caller waits for
// room in the buffer (a megabyte) only while the output takes what is written;
// once the writer's write has been blocked for 100 ms, further texts are
// dropped and counted, and when the output takes the waiting batch the line
// "<time stamp> console: N lines dropped while standard output was not read"
// stands where they would have been. What is buffered is written at exit, at
// quick_exit and on a fatal signal (before the signal's previous action runs),
// and by FlushConsole.
void BufferConsole();
// Waits until everything appended before the call is written, at most `limit`,
// and not at all once the output is seen not to be read (texts dropped, or
// the writer blocked for 100 ms).
void FlushConsole(std::chrono::milliseconds limit = std::chrono::seconds(2));

// Who hears of console texts dropped; must not block.
class ConsoleObserver {
 public:
  virtual ~ConsoleObserver() = default;
  virtual void ConsoleDropped(uint64_t /*texts*/) {}
};
// The console is the process's one standard output, so its observer is too;
// none: no one.
void SetConsoleObserver(std::shared_ptr<ConsoleObserver> observer);

// A plain line on standard output.
template <class... Args>
void Println(const Args&... args) {
  // A console line that cannot be written has nowhere better to go.
  (void)WriteAll(1, Sprintln(args...));
}

// A formatted text on standard output, without an added line feed.
template <class... Args>
void Printf(std::string_view tmpl, const Args&... args) {
  (void)WriteAll(1, Sprintf(tmpl, args...));
}

}  // namespace paysvc::utils
