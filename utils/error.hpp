// The one error type of the service: operations that can fail return
// Result<T>. The text is what callers and peers see, so it is exactly the
// system's own wording; code is an optional kind (an HTTP status, a NATS
// status, an errno) for callers that branch on it.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace paysvc::utils {

struct Error {
  std::string text;
  int code = 0;

  const std::string& Text() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;

// A successful Result<void>.
inline Result<void> Ok() { return {}; }

inline std::unexpected<Error> Fail(std::string text, int code = 0) {
  return std::unexpected<Error>(Error{std::move(text), code});
}

}  // namespace paysvc::utils
