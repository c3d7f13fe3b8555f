// The one error type of the service: operations that can fail return
// Result<T>. The text is what callers and peers see, so it is exactly the
// system's own wording; code is an optional kind for callers that branch on
// it, and domain says whose numbering the code is in (an HTTP status, a NATS
// status, a libcurl code and a store's 11000 are different numbers). A
// provider's refusal also carries its members, so that nobody reads them
// back out of the text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace paysvc::utils {

enum class Domain : uint8_t {
  kNone,
  kNats,       // natsStatus
  kStore,      // the MongoDB driver's and server's codes
  kTransport,  // libcurl's CURLcode
  kAlipay,     // pay::alipay::ErrorKind
  kWechatPay,  // the HTTP status of a WeChat Pay answer
};

// What a provider answered when it said no.
struct Refusal {
  enum class Kind : uint8_t {
    kRefused,      // the request is refused as it stands (a business error, a 4xx answer)
    kNotFound,     // the provider knows no such trade, order or refund
    kUnavailable,  // the provider failed on its side (a 5xx answer, SYSTEM_ERROR)
  };
  Kind kind = Kind::kRefused;
  std::string code;         // Alipay "code", WeChat Pay "code"
  std::string sub_code;     // Alipay "sub_code"
  std::string message;      // Alipay "msg", WeChat Pay "message"
  std::string sub_message;  // Alipay "sub_msg"
  int status = 0;           // the HTTP status of a WeChat Pay answer
};

struct Error {
  Error() = default;
  Error(std::string t, int c = 0, Domain d = Domain::kNone, std::shared_ptr<const Refusal> r = nullptr)
      : text(std::move(t)), code(c), domain(d), refusal(std::move(r)) {}

  std::string text;
  int code = 0;
  Domain domain = Domain::kNone;
  std::shared_ptr<const Refusal> refusal;  // none: not a provider's refusal

  const std::string& Text() const { return text; }
  bool Is(Domain d, int c) const { return domain == d && code == c; }
};

template <class T>
using Result = std::expected<T, Error>;

// A successful Result<void>.
inline Result<void> Ok() { return {}; }

inline std::unexpected<Error> Fail(std::string text, int code = 0) {
  return std::unexpected<Error>(Error{std::move(text), code});
}
inline std::unexpected<Error> Fail(std::string text, Domain domain, int code) {
  return std::unexpected<Error>(Error{std::move(text), code, domain, nullptr});
}

// A refusal's error: its text as the caller sees it, the refusal's members.
inline Error Refused(std::string text, Domain domain, int code, Refusal r) {
  return Error{std::move(text), code, domain, std::make_shared<const Refusal>(std::move(r))};
}

}  // namespace paysvc::utils
