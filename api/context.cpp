#include "api/context.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url_view.hpp>

#include <climits>

#include "api/middleware.hpp"
#include "utils/hex.hpp"

namespace paysvc::api {

namespace {

constexpr int64_t kAbortIndex = INT64_MAX / 2;

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Query-style unescaping of a cookie value; a value with a broken escape reads
// as empty, as the browser-facing side of the platform does.
std::string UnescapeCookie(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '%') {
      if (i + 2 >= v.size()) return {};
      int hi = utils::HexDigit(v[i + 1]), lo = utils::HexDigit(v[i + 2]);
      if (hi < 0 || lo < 0) return {};
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

utils::Result<Params> ParseUrlEncoded(std::string_view text) {
  Params out;
  if (text.empty()) return out;
  // Boost.URL 1.81's parse_query runs strlen over the text: it must be
  // terminated, which a view need not be.
  const std::string terminated(text);
  auto parsed = boost::urls::parse_query(terminated);
  if (!parsed) return utils::Fail("invalid URL-encoded form: " + parsed.error().message());
  boost::urls::encoding_opts opts(true);
  for (auto p : *parsed) {
    // "a=1&&b=2": the empty piece between the ampersands is no parameter.
    if (p.key.empty() && !p.has_value) continue;
    out.emplace_back(p.key.decode(opts), p.has_value ? p.value.decode(opts) : std::string());
  }
  return out;
}

std::map<std::string, std::string, std::less<>> SingleValues(const Params& params) {
  std::map<std::string, int, std::less<>> counts;
  for (const auto& [k, v] : params) ++counts[k];
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [k, v] : params) {
    if (counts[k] == 1) out.emplace(k, v);
  }
  return out;
}

utils::Result<Context> Context::Create(Request req, std::string client_ip) {
  Context c;
  std::string_view target = req.target();
  boost::system::result<boost::urls::url_view> u;
  if (!target.empty() && target.front() == '/') {
    u = boost::urls::parse_origin_form(target);
  } else {
    u = boost::urls::parse_absolute_uri(target);
  }
  if (!u) return utils::Fail("malformed request target: " + u.error().message());
  c.path_ = u->path();
  c.raw_path_ = std::string(u->encoded_path());
  if (c.path_.empty()) c.path_ = "/";
  if (c.raw_path_.empty()) c.raw_path_ = "/";
  if (u->has_query()) {
    c.raw_query_ = std::string(u->encoded_query());
    auto q = ParseUrlEncoded(c.raw_query_);
    if (!q) return std::unexpected(q.error());
    c.query_ = std::move(*q);
  }
  c.req_ = std::move(req);
  c.client_ip_ = std::move(client_ip);
  c.res_.version(c.req_.version());
  c.res_.result(http::status::ok);
  return c;
}

std::string Context::DebugDump() const {
  std::string out = "&{Method:" + std::string(Method()) + " Path:" + path_;
  if (!raw_query_.empty()) out += " RawQuery:" + MaskTokenQuery(raw_query_);
  out += " ClientIP:" + client_ip_;
  out += " ContentType:" + std::string(GetHeader("Content-Type"));
  out += " ContentLength:" + std::to_string(req_.body().size());
  out += " Headers:[";
  bool first = true;
  for (const auto& f : req_) {
    if (!first) out += " ";
    first = false;
    out += std::string(f.name_string());
  }
  out += "]}";
  return out;
}

std::string_view Context::Host() const { return GetHeader("Host"); }

std::string_view Context::GetHeader(std::string_view name) const {
  auto it = req_.find(name);
  if (it == req_.end()) return {};
  return it->value();
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> Context::GetQuery(std::string_view key) const {
  for (const auto& [k, v] : query_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Context::Cookie(std::string_view name) const {
  for (auto it = req_.find(http::field::cookie); it != req_.end() && it->name() == http::field::cookie; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (Trim(part.substr(0, eq)) != name) continue;
      std::string_view value = Trim(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return UnescapeCookie(value);
    }
  }
  return std::nullopt;
}

utils::Result<Params> Context::ParseForm() const {
  Params out;
  auto method = req_.method();
  if (method == http::verb::post || method == http::verb::put || method == http::verb::patch) {
    std::string_view ct = GetHeader("Content-Type");
    std::string_view media = Trim(ct.substr(0, ct.find(';')));
    if (!ct.empty() && media.empty()) return utils::Fail("mime: no media type");
    if (IEquals(media, "application/x-www-form-urlencoded")) {
      auto body = ParseUrlEncoded(req_.body());
      if (!body) return std::unexpected(body.error());
      out = std::move(*body);
    }
  }
  out.insert(out.end(), query_.begin(), query_.end());
  return out;
}

void Context::Header(std::string_view name, std::string_view value) {
  if (value.empty()) {
    res_.erase(name);
  } else {
    res_.set(name, value);
  }
}

void Context::AddHeader(std::string_view name, std::string_view value) { res_.insert(name, value); }

void Context::Status(int code) {
  if (!written_) res_.result(static_cast<unsigned>(code));
}

void Context::Data(int code, std::string_view content_type, std::string_view body) {
  if (!written_) {
    res_.result(static_cast<unsigned>(code));
    if (res_.find(http::field::content_type) == res_.end()) res_.set(http::field::content_type, content_type);
    written_ = true;
  }
  res_.body().append(body);
}

Response Context::TakeResponse() {
  written_ = true;
  res_.keep_alive(req_.keep_alive());
  return std::move(res_);
}

void Context::Next() {
  ++index_;
  if (chain_ == nullptr) return;
  while (index_ < static_cast<int64_t>(chain_->size())) {
    (*chain_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

void Context::Abort() { index_ = kAbortIndex; }

void Context::AbortWithStatus(int code) {
  Abort();
  if (!written_) {
    res_.result(static_cast<unsigned>(code));
    written_ = true;
  }
}

bool Context::IsAborted() const { return index_ >= kAbortIndex; }

void Context::Set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }

const std::any* Context::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Context::SetRoute(std::string full_path, Params params, const HandlersChain& chain) {
  full_path_ = std::move(full_path);
  params_ = std::move(params);
  SetChain(chain);
}

void Context::SetChain(const HandlersChain& chain) {
  chain_ = &chain;
  index_ = -1;
}

}  // namespace paysvc::api
