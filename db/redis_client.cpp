#include "db/redis_client.hpp"

#include <fmt/format.h>

#include <charconv>
#include <sys/time.h>

namespace paysvc::db {
namespace {

RedisReplyValue Convert(const redisReply* r) {
  RedisReplyValue v;
  v.Type = r->type;
  v.Integer = r->integer;
  if (r->str != nullptr) v.Str.assign(r->str, r->len);
  for (size_t i = 0; i < r->elements; ++i) v.Elements.push_back(Convert(r->element[i]));
  return v;
}

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

}  // namespace

bool RedisClient::Connected() const {
  std::lock_guard lock(mu_);
  return ctx_ != nullptr;
}

utils::Result<RedisReplyValue> RedisClient::Do(const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  if (!ctx_) {
    if (auto r = ConnectLocked(); !r) return std::unexpected(r.error());
  }
  return CommandLocked(args);
}

utils::Result<void> RedisClient::ConnectLocked() {
  const auto colon = options_.Addr.rfind(':');
  if (colon == std::string::npos) return utils::Fail(fmt::format("redis connect {}: missing port", options_.Addr));
  const std::string host = options_.Addr.substr(0, colon);
  const std::string port_text = options_.Addr.substr(colon + 1);
  int port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port <= 0 || port > 65535) {
    return utils::Fail(fmt::format("redis connect {}: invalid port", options_.Addr));
  }
  RedisContextPtr ctx(redisConnectWithTimeout(host.c_str(), port, ToTimeval(timeout_)));
  if (!ctx) return utils::Fail(fmt::format("redis connect {}: out of memory", options_.Addr));
  if (ctx->err != 0) return utils::Fail(fmt::format("redis connect {}: {}", options_.Addr, ctx->errstr));
  redisSetTimeout(ctx.get(), ToTimeval(timeout_));
  ctx_ = std::move(ctx);
  if (!options_.Username.empty() || !options_.Password.empty()) {
    // hiredis 0.14 has no ACL helper; the two-argument AUTH names the user,
    // the one-argument form is the default user's password.
    std::vector<std::string> auth{"AUTH"};
    if (!options_.Username.empty()) auth.push_back(options_.Username);
    auth.push_back(options_.Password);
    if (auto r = CommandLocked(auth); !r) {
      ctx_.reset();
      return utils::Fail(fmt::format("redis auth: {}", r.error().text));
    }
  }
  if (options_.DB != 0) {
    if (auto r = CommandLocked({"SELECT", std::to_string(options_.DB)}); !r) {
      ctx_.reset();
      return utils::Fail(fmt::format("redis select {}: {}", options_.DB, r.error().text));
    }
  }
  return utils::Ok();
}

utils::Result<RedisReplyValue> RedisClient::CommandLocked(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  RedisReplyPtr reply(
      static_cast<redisReply*>(redisCommandArgv(ctx_.get(), static_cast<int>(args.size()), argv.data(), lens.data())));
  if (!reply) {
    std::string text = ctx_->errstr;
    ctx_.reset();  // a context with an I/O error cannot be used again
    return utils::Fail(fmt::format("redis {}: {}", args.empty() ? "" : args[0], text));
  }
  if (reply->type == REDIS_REPLY_ERROR) return utils::Fail(std::string(reply->str, reply->len));
  return Convert(reply.get());
}

}  // namespace paysvc::db
