#include "pay/http_client.hpp"

#include <curl/curl.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "utils/hex.hpp"

namespace paysvc::pay {
namespace {

struct CurlSlistDeleter {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// curl_global_init is not thread-safe; run it once, before the first handle.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  });
}

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<HttpHeaders*>(user);
  std::string_view line(data, size * n);
  // A new status line (after an interim 100 answer) starts the headers over.
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return size * n;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { GlobalInit(); }

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::Acquire() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  CURL* h = curl_easy_init();
  if (h == nullptr) throw std::runtime_error("curl_easy_init failed");
  return h;
}

void HttpClient::Release(void* handle) const {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < options_.max_idle) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

utils::Result<HttpResponse> HttpClient::Do(const HttpRequest& request) const {
  // The handle goes back to the pool on every path, its connection with it.
  struct Lease {
    const HttpClient* owner;
    void* h;
    ~Lease() { owner->Release(h); }
  } lease{this, Acquire()};
  CURL* curl = static_cast<CURL*>(lease.h);
  // Reset keeps the handle's live connections and caches, drops the options.
  curl_easy_reset(curl);

  HttpResponse response;
  char errbuf[CURL_ERROR_SIZE] = {};
  CurlSlistPtr headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) throw std::runtime_error("curl_slist_append failed");
    (void)headers.release();
    headers.reset(next);
  };
  for (const auto& [k, v] : request.headers) add_header(k + ": " + v);
  // No "Expect: 100-continue" round trip before a body.
  add_header("Expect:");

  const auto total = request.timeout.value_or(options_.timeout);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: we are multi-threaded
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode rc = curl_easy_perform(curl);
  // The options point into this frame; clear them before the handle is pooled.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    std::string reason = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') reason += std::string(": ") + errbuf;
    return utils::Fail(request.method + " \"" + request.url + "\": " + reason, utils::Domain::kTransport, static_cast<int>(rc));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string FormEscape(std::string_view s) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;  // upper-case hex digits, as by default
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

utils::Result<std::string> FormUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      int hi = i + 2 < s.size() ? utils::HexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? utils::HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return utils::Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

utils::Result<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view part = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto key = FormUnescape(part.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    auto value = FormUnescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

utils::Result<void> CheckUrl(std::string_view url, const std::vector<std::string_view>& schemes) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return utils::Fail("out of memory");
  const std::string text(url);
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) return utils::Fail("not a URL: empty or with blanks");
  if (const CURLUcode c = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); c != CURLUE_OK) {
    return utils::Fail(std::string("not a URL: ") + curl_url_strerror(c));
  }
  char* part = nullptr;
  std::string scheme;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
  curl_free(part);
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
    std::string want;
    for (auto s : schemes) want += (want.empty() ? "" : " or ") + std::string(s);
    return utils::Fail("the scheme is \"" + scheme + "\", not " + want);
  }
  part = nullptr;
  std::string host;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
  curl_free(part);
  if (host.empty()) return utils::Fail("no host");
  return utils::Ok();
}

}  // namespace paysvc::pay
