// Cookie sessions signed with HMAC-SHA256 (not encrypted).
//
// The cookie value is  B64(values) "." T "." B64(mac)  where B64 is base64url
// without padding, values the session's values as a JSON object, T the Unix
// seconds at which it was saved, and mac = HMAC-SHA256(key, name "|" T "|"
// B64(values)). A cookie whose mac does not verify, that is older than the
// store's MaxAge or that is malformed reads as a new, empty session; so does every
// cookie of a store whose key is empty.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/context.hpp"
#include "utils/error.hpp"

namespace paysvc::api {

struct CookieOptions {
  std::string Path = "/";
  std::string Domain;
  int MaxAge = 86400 * 30;  // seconds
  bool Secure = false;
  bool HttpOnly = true;
};

class CookieStore {
 public:
  // key: the authentication key (raw bytes, secret).
  explicit CookieStore(std::string key, CookieOptions options = {}) : key_(std::move(key)), options_(options) {}

  std::string Encode(std::string_view name, const boost::json::object& values,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
  utils::Result<boost::json::object> Decode(std::string_view name, std::string_view cookie,
                                            std::chrono::system_clock::time_point now =
                                                std::chrono::system_clock::now()) const;
  const CookieOptions& Options() const { return options_; }

 private:
  std::string key_;
  CookieOptions options_;
};

// The session of one request; read from its cookie on first use.
class Session {
 public:
  Session(std::string name, std::shared_ptr<const CookieStore> store, Context& c)
      : name_(std::move(name)), store_(std::move(store)), ctx_(&c) {}

  const boost::json::value* Get(std::string_view key);
  void Set(std::string_view key, boost::json::value value);
  void Delete(std::string_view key);
  void Clear();
  // Writes the Set-Cookie header with the current values.
  void Save();
  // True when no valid cookie carried this session.
  bool IsNew();

 private:
  void Load();

  std::string name_;
  std::shared_ptr<const CookieStore> store_;
  Context* ctx_;
  bool loaded_ = false;
  bool is_new_ = true;
  boost::json::object values_;
};

inline constexpr std::string_view kSessionKey = "session";

// Puts a Session named `name` into every request (under kSessionKey).
HandlerFunc Sessions(std::string name, std::shared_ptr<const CookieStore> store);

// The request's session; nullptr when no session middleware ran.
std::shared_ptr<Session> DefaultSession(Context& c);

}  // namespace paysvc::api
