#include "api/controller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "api/context.hpp"
#include "api/middleware.hpp"
#include "api/session.hpp"
#include "utils/json.hpp"

namespace paysvc::api {
namespace {

Context MakeContext(http::verb method, std::string target, std::string body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req{method, target, 11};
  req.set(http::field::host, "example.test");
  for (auto& [k, v] : headers) req.insert(k, v);
  req.body() = std::move(body);
  req.prepare_payload();
  return Context::Create(std::move(req), "127.0.0.1").value();
}

TEST(HTTPResult, AlwaysWritesAllThreeKeysInOrder) {
  struct Case {
    HTTPResult r;
    std::string json;
  };
  const Case cases[] = {
      {NewOkResult(RawJson{R"({"a":1})"}), R"({"errorNo":200,"result":{"a":1},"errorDesc":""})"},
      {NewOkResult(std::nullopt), R"({"errorNo":200,"result":null,"errorDesc":""})"},
      {NewFailResult("id错误"), R"({"errorNo":500,"result":null,"errorDesc":"id错误"})"},
      {NewFailResultWithData("系统异常", RawJson::String("boom")), R"({"errorNo":500,"result":"boom","errorDesc":"系统异常"})"},
      {NewFailResultWithCode("nope", 404), R"({"errorNo":404,"result":null,"errorDesc":"nope"})"},
      // HTML-sensitive characters are escaped as the platform's JSON does.
      {NewFailResult("<a&b>"), R"({"errorNo":500,"result":null,"errorDesc":"\u003ca\u0026b\u003e"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.r.ToJson(), c.json);
  EXPECT_EQ(NewError("x").Code, 500);
}

TEST(HandlerError, OnlyHTTPErrorKeepsItsCode) {
  EXPECT_EQ(HandlerError(HTTPError{404, "m"}).HttpCode(), 404);
  EXPECT_EQ(HandlerError(utils::Error{"store", 11000}).HttpCode(), std::nullopt);
  HandlerError from_result(NewFailResultWithCode("r", 401));
  EXPECT_EQ(from_result.HttpCode(), std::nullopt);
  EXPECT_EQ(from_result.Text(), "r");
}

TEST(UtilQueryPageSize, DefaultsAndParseFailures) {
  struct Case {
    std::string query;
    int64_t page, size;
    std::size_t filter_entries;
  };
  const Case cases[] = {
      {"", 1, 10, 0},
      {"page=3&size=20", 3, 20, 0},
      {"page=abc", 0, 10, 0},
      {"size=", 1, 10, 0},
      {"page=&size=x", 1, 0, 0},
      {"page=-2&size=%2B5", -2, 5, 0},
      {"size=+5", 1, 0, 0},  // "+" is a blank in a query: " 5" does not parse
      {"page=%2B-3&size=--4", 0, 0, 0},  // one sign at most
      {"page=-0&size=%2B0", 0, 0, 0},
      {"page=99999999999999999999", 0, 10, 0},
      {"page=1.5", 0, 10, 0},
      {"query=", 1, 10, 0},
      {"query=%7B%22project%22%3A%22shop%22%2C%22level%22%3A2%7D", 1, 10, 2},
      {"query=%5B1%2C2%5D", 1, 10, 0},
      {"query=not-json", 1, 10, 0},
  };
  for (const Case& c : cases) {
    Context ctx = MakeContext(http::verb::get, "/pay/point/list" + (c.query.empty() ? "" : "?" + c.query));
    PageQuery q = UtilQueryPageSize(ctx);
    EXPECT_EQ(q.page, c.page) << c.query;
    EXPECT_EQ(q.size, c.size) << c.query;
    EXPECT_EQ(q.query.size(), c.filter_entries) << c.query;
  }
}

TEST(IdentityFromClaims, ReadsTextsAndTruncatesState) {
  auto claims = [](std::string_view json) { return utils::ParseJson(json).value().as_object(); };
  auto u = IdentityFromClaims(claims(R"({"id":"u","phone":"p","role":"r","parent":"pa","state":7.9})"));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->ID, "u");
  EXPECT_EQ(u->Parent, "pa");
  EXPECT_EQ(u->State, 7);
  EXPECT_TRUE(u->Perms.empty());
  EXPECT_FALSE(IdentityFromClaims(claims(R"({"phone":"p"})")).has_value());
  EXPECT_FALSE(IdentityFromClaims(claims(R"({"id":null})")).has_value());
  for (std::string_view bad : {R"({"id":1,"phone":"p","role":"r","parent":"pa","state":1})",
                               R"({"id":"u","role":"r","parent":"pa","state":1})",
                               R"({"id":"u","phone":"p","role":"r","parent":"pa","state":"1"})",
                               R"({"id":"u","phone":"p","role":"r","parent":"pa"})"}) {
    EXPECT_THROW(IdentityFromClaims(claims(bad)), std::invalid_argument) << bad;
  }
}

TEST(TruncateToInt32, KeepsTheLowBitsWithoutUndefinedBehaviour) {
  EXPECT_EQ(TruncateToInt32(boost::json::value(-3.7)), -3);
  EXPECT_EQ(TruncateToInt32(boost::json::value(int64_t{4294967297})), 1);
  EXPECT_EQ(TruncateToInt32(boost::json::value(1e30)), 0);
  EXPECT_EQ(TruncateToInt32(boost::json::value(uint64_t{18446744073709551615u})), -1);
}

TEST(ParseForm, BodyThenQueryAndTheSingleValueRule) {
  Context c = MakeContext(http::verb::post, "/cb?c=4&a=5", "a=1&b=x+y%21&&d",
                          {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}});
  Params p = c.ParseForm().value();
  Params want = {{"a", "1"}, {"b", "x y!"}, {"d", ""}, {"c", "4"}, {"a", "5"}};
  EXPECT_EQ(p, want);
  auto single = SingleValues(p);
  EXPECT_EQ(single.count("a"), 0u);  // given twice: ignored
  EXPECT_EQ(single.at("b"), "x y!");
  EXPECT_EQ(single.at("c"), "4");

  // Another content type: the body is not a form, only the query counts.
  Context json = MakeContext(http::verb::post, "/cb?x=1", "a=1", {{"Content-Type", "application/json"}});
  EXPECT_EQ(json.ParseForm().value(), (Params{{"x", "1"}}));
  // A broken escape in the body is a parse error.
  Context broken = MakeContext(http::verb::post, "/cb", "a=%zz", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_FALSE(broken.ParseForm().has_value());
}

TEST(Context, RejectsTargetsThatDoNotParse) {
  for (std::string target : {"/a%zz", "/a b", "no-slash", "/a?b=%zz"}) {
    Request req{http::verb::get, target, 11};
    EXPECT_FALSE(Context::Create(std::move(req), "").has_value()) << target;
  }
  Request abs{http::verb::get, "http://example.test/pay/print?x=1", 11};
  auto c = Context::Create(std::move(abs), "");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Path(), "/pay/print");
  EXPECT_EQ(c->Query("x"), "1");
}

TEST(Context, CookiesAreFoundByNameAndUnescaped) {
  Context c = MakeContext(http::verb::get, "/", "", {{"Cookie", "a=1; jwt=x%2Ey; q=\"quoted\""}, {"Cookie", "b=2"}});
  EXPECT_EQ(c.Cookie("jwt"), "x.y");
  EXPECT_EQ(c.Cookie("q"), "quoted");
  EXPECT_EQ(c.Cookie("b"), "2");
  EXPECT_EQ(c.Cookie("missing"), std::nullopt);
}

TEST(Context, DebugDumpShowsNoSecrets) {
  Context c = MakeContext(http::verb::post, "/pay/single/alipay/callback?token=s3cret&a=1", "x=1",
                          {{"Authorization", "Bearer s3cret"}, {"Content-Type", "application/x-www-form-urlencoded"}});
  std::string dump = c.DebugDump();
  EXPECT_EQ(dump.find("s3cret"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Path:/pay/single/alipay/callback"), std::string::npos) << dump;
  EXPECT_NE(dump.find("RawQuery:token=***&a=1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Authorization"), std::string::npos) << dump;
  EXPECT_EQ(dump.find('\n'), std::string::npos);
}

// The form ends where the view ends, also inside a longer text.
TEST(ParseUrlEncoded, ReadsOnlyTheGivenText) {
  const std::string text = "a=1&b=2XYZ&c=3";
  struct Case {
    std::size_t length;
    Params want;
  };
  const Case cases[] = {
      {7, {{"a", "1"}, {"b", "2"}}},
      {3, {{"a", "1"}}},
      {4, {{"a", "1"}}},
      {text.size(), {{"a", "1"}, {"b", "2XYZ"}, {"c", "3"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseUrlEncoded(std::string_view(text).substr(0, c.length)).value(), c.want) << c.length;
  }
}

TEST(MaskTokenQuery, HidesEveryTokenValueHoweverTheKeyIsWrittenOrSeparated) {
  const std::pair<const char*, const char*> cases[] = {
      {"a=1&token=abc&b=2", "a=1&token=***&b=2"},
      {"tok%65n=abc&token=def", "token=***&token=***"},
      {"tokens=1&xtoken=2&token", "tokens=1&xtoken=2&token"},
      {"x=1;token=abc", "x=1;token=***"},
      {"token=abc;b=2&token=def;", "token=***&token=***"},  // to the router, ";b=2" is part of the value
      {"a=1;;&token=abc&", "a=1;;&token=***&"},
      {"x=1;xtoken=abc", "x=1;xtoken=abc"},
      {"token=", "token=***"},
      {"", ""},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(MaskTokenQuery(query), want) << query;
}

TEST(CookieStore, SignedValuesRoundTripAndForgeriesReadAsNew) {
  CookieStore store("session-key!", CookieOptions{});
  boost::json::object values{{"user", "u1"}, {"n", 2}};
  auto now = std::chrono::system_clock::now();
  std::string cookie = store.Encode("dcsession", values, now);
  EXPECT_EQ(store.Decode("dcsession", cookie, now).value(), values);

  std::string tampered = cookie;
  tampered[0] = tampered[0] == 'e' ? 'f' : 'e';
  EXPECT_FALSE(store.Decode("dcsession", tampered, now).has_value());
  EXPECT_FALSE(store.Decode("other", cookie, now).has_value());  // bound to its name
  EXPECT_FALSE(CookieStore("another-key!").Decode("dcsession", cookie, now).has_value());
  EXPECT_FALSE(store.Decode("dcsession", cookie, now + std::chrono::hours(24 * 31)).has_value());
  EXPECT_FALSE(store.Decode("dcsession", "a.b", now).has_value());
  // An empty key signs nothing that can be trusted: its own cookies read as new too.
  CookieStore keyless("");
  EXPECT_FALSE(keyless.Decode("dcsession", keyless.Encode("dcsession", values, now), now).has_value());
}

}  // namespace
}  // namespace paysvc::api
