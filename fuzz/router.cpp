// The service's router in process: no answer carries a file from outside the
// static folder, and a token route answers only to a token that verifies.
//
// Input: "METHOD TARGET\n", header lines "Name: value\n", then the body.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "api/api.hpp"
#include "api/jwt.hpp"
#include "app/deps.hpp"
#include "conf/app_conf.hpp"
#include "fuzz/check.hpp"
#include "utils/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using paysvc::api::Context;

constexpr std::string_view kKey = "0123456789ab";
constexpr std::string_view kOutside = "OUTSIDE-THE-STATIC-FOLDER";

// A working folder with "static" in it and a marked file beside it.
paysvc::api::Service& TheService() {
  static std::unique_ptr<paysvc::api::Service> svc = [] {
    const fs::path root = fs::temp_directory_path() / ("paysvc-fuzz-router-" + std::to_string(::getpid()));
    fs::create_directories(root / "static" / "sub");
    std::ofstream(root / "static" / "index.html") << "<p>inside</p>";
    std::ofstream(root / "static" / "sub" / "a.txt") << "inside";
    std::ofstream(root / "secret.txt") << kOutside;
    std::ofstream(root / "static.txt") << kOutside;  // shares the folder's name as a prefix
    fs::current_path(root);
    auto conf = std::make_shared<paysvc::conf::AppConf>();
    conf->Jwt.Key = std::string(kKey);
    conf->SessionKey = "session-key!";
    auto deps = std::make_shared<paysvc::pay::Deps>();
    deps->Conf = std::move(conf);
    auto made = paysvc::api::NewHttpService(std::move(deps));
    if (!made) std::abort();
    return std::move(*made);
  }();
  return *svc;
}

bool Verifies(std::string_view token) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  return !token.empty() && paysvc::api::ParseHs256Token(token, kKey, now).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& svc = TheService();
  std::string_view text = FuzzText(data, size);
  const auto line_end = text.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string_view line = text.substr(0, line_end);
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return 0;
  const std::string method(line.substr(0, blank));
  const std::string target(line.substr(blank + 1));
  text.remove_prefix(line_end + 1);

  paysvc::api::Request req;
  const http::verb verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) return 0;
  req.method(verb);
  try {
    req.target(target);
    while (true) {
      const auto end = text.find('\n');
      if (end == std::string_view::npos || end == 0) break;
      const std::string_view h = text.substr(0, end);
      const auto colon = h.find(':');
      if (colon != std::string_view::npos && colon > 0) {
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.insert(h.substr(0, colon), value);
      }
      text.remove_prefix(end + 1);
    }
  } catch (const std::exception&) {
    return 0;  // not a request Beast would have read
  }
  if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  req.body() = std::string(text);
  req.prepare_payload();

  auto made = Context::Create(req, "127.0.0.1");
  if (!made) return 0;
  Context& c = *made;
  svc.Engine->ServeHTTP(c);
  const std::string& body = c.Res().body();
  FUZZ_CHECK(body.find(kOutside) == std::string::npos, "no file from outside the static folder");

  const std::string_view path = c.Path();
  constexpr std::string_view kDelete = "/pay/point/delete/";
  const bool token_route =
      verb == http::verb::post &&
      (path == "/pay/point/create" || path == "/pay/point/update" ||
       (path.starts_with(kDelete) && path.size() > kDelete.size() &&
        path.find('/', kDelete.size()) == std::string_view::npos));
  if (!token_route) return 0;
  std::string_view auth = c.GetHeader("Authorization");
  const bool bearer = auth.starts_with("Bearer ");
  const bool any_valid = (bearer && Verifies(auth.substr(7))) || Verifies(c.Query("token")) ||
                         Verifies(c.Cookie("jwt").value_or(""));
  if (any_valid) return 0;
  auto answer = paysvc::utils::ParseJson(body);
  FUZZ_CHECK(answer && answer->is_object() && answer->as_object().contains("errorNo") &&
                 answer->as_object().at("errorNo") == 401,
             "a token route without a token that verifies is refused");
  return 0;
}
