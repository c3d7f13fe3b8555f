// The HTTP service over real loopback connections: the route table, the
// envelope and wrappers, the token check, CORS, sessions and static files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "api/codec.hpp"
#include "api/session.hpp"
#include "tests/integration/api/http_client.hpp"
#include "tests/integration/api/service_fixture.hpp"
#include "utils/json.hpp"
#include "utils/time.hpp"

namespace paysvc::api::testing {
namespace {

namespace fs = std::filesystem;
using V = bhttp::verb;

// Bumped on a server thread and read on the test thread, hence atomic. The CORS test also posts to
// the probe route, so a test that relies on this count has to reset it first.
std::atomic<int> g_preflight_handler_runs{0};
// Guards g_sessions_seen while /t/slow handlers insert into it from several server threads. The
// test itself touches the set without the lock, before its client threads start and after they are
// joined.
std::mutex g_sessions_mu;
// Addresses serve purely as identities here and are not dereferenced. Two entries prove two
// objects because the handlers overlap; run one after the other, the second session could be given
// the first one's address.
std::set<const ApiSession*> g_sessions_seen;
// How many /t/slow handlers are between their increment and decrement right now.
std::atomic<int> g_overlap{0};

// In order: id, parent, phone, role, perms, state, as the expected JSON bodies below show. State 1
// is what passes the permission check; the token cases with 0 and -1 are refused with 403.
const JWTUser kAdmin{"u1", "p1", "13800000000", "admin", "", 1};

// The test routes live beside the real ones, behind the same middleware.
void AddTestRoutes(Service& svc) {
  // Paths below are relative to this prefix, so "/t/ok" is reached as /pay/t/ok. Keeping the test
  // routes under /pay/t/ is what lets the route table test tell them from the service's own.
  ApiRouter r = svc.NewApiRouter("/pay");
  // Prints the "address=> path" line that several tests search for in the captured output.
  r.Group().Use(Logger());
  r.GET("/t/ok", [](Context&, ApiSession&) -> HandlerReply { return RawJson{R"({"a":1})"}; });
  // A plain error carries no code of its own and comes out as errorNo 500, while the HTTP status
  // stays 200.
  r.GET("/t/err", [](Context&, ApiSession&) -> HandlerReply { return std::unexpected(NewError("id错误")); });
  r.GET("/t/err404", [](Context&, ApiSession&) -> HandlerReply {
    // An HTTPError's code does reach the envelope: errorNo is 404 here, again under HTTP status
    // 200.
    return std::unexpected(HTTPError{404, "not here"});
  });
  r.GET("/t/store-err", [](Context&, ApiSession&) -> HandlerReply {
    // The error's code must not leak to the client: the envelope expected for 11000 says 500 and
    // keeps just the message.
    return std::unexpected(utils::Error{"store down", 11000});
  });
  r.GET("/t/self", [](Context& c, ApiSession&) -> HandlerReply {
    // The handler writes the reply itself, and the empty return tells the wrapper to add no
    // envelope, so the body is the bare word.
    c.String(200, "success");
    return std::nullopt;
  });
  // Nothing written and nothing returned gives an empty body with status 200. The development
  // wrapper below treats the same outcome differently.
  r.GET("/t/none", [](Context&, ApiSession&) -> HandlerReply { return std::nullopt; });
  r.GET("/t/throw", [](Context&, ApiSession&) -> HandlerReply {
    // Reading index 5 of three elements with at() throws std::out_of_range, which leaves the
    // handler as an exception instead of an error value.
    std::vector<int> v(3);
    return RawJson::Int(v.at(5));
  });
  r.GET("/t/item/:id", [](Context& c, ApiSession&) -> HandlerReply { return RawJson::String(c.Param("id")); });
  // Same handler as /t/none, but under this wrapper an empty return becomes an envelope with a
  // null result.
  r.GETJWTTest("/t/dev-none", [](Context&, ApiSession&) -> HandlerReply { return std::nullopt; });
  // No token is sent to this route. The wrapper has to fill in User from the Debug settings of
  // TestConf, with the id used for the parent as well and state 0; value() depends on that having
  // happened.
  r.GETJWTTest("/t/dev-user", [](Context&, ApiSession& s) -> HandlerReply { return s.User.value().ToJson(); });
  r.POSTJWTTest("/t/dev-throw", [](Context&, ApiSession&) -> HandlerReply {
    // The development wrapper has its own guard text: this throw is answered with "error", the one
    // in /t/throw with "系统异常".
    throw std::out_of_range("index 5 out of range");
  });
  r.DeleteJWTTEST("/t/dev-err", [](Context&, ApiSession&) -> HandlerReply {
    return std::unexpected(HTTPError{409, "conflict"});
  });
  // Shared by the three token methods. A missing identity is answered with a null result, so it
  // shows up as a wrong body in a test and not as a thrown exception.
  auto user = [](Context&, ApiSession& s) -> HandlerReply {
    if (!s.User) return RawJson{"null"};
    return s.User->ToJson();
  };
  r.POSTJWT("/t/secure", user);
  r.POSTJWT("/t/secure-err", [](Context&, ApiSession&) -> HandlerReply {
    return std::unexpected(utils::Error{"store refused <x>", 0});
  });
  r.GETJWT("/t/secure", user);
  r.DeleteJWT("/t/secure", user);
  r.POST("/t/preflight-probe", [](Context&, ApiSession&) -> HandlerReply {
    ++g_preflight_handler_runs;
    return RawJson::Bool(true);
  });
  r.GET("/t/session-set", [](Context& c, ApiSession&) -> HandlerReply {
    auto s = DefaultSession(c);
    s->Set("who", boost::json::value(c.Query("who")));
    // Set changes the session in memory; Save is what produces the Set-Cookie header, so it has to
    // run before the wrapper writes the reply.
    s->Save();
    return RawJson::Bool(true);
  });
  r.GET("/t/session-get", [](Context& c, ApiSession&) -> HandlerReply {
    auto s = DefaultSession(c);
    const boost::json::value* who = s->Get("who");
    // Get gives a null pointer when the key is absent, as in a fresh session, and that is reported
    // as a JSON null.
    return who ? RawJson::Value(*who) : RawJson{"null"};
  });
  // The refusal the holder defines for a failed login (its other refusals come from the middleware).
  const UtilsJwt* jwt = svc.JWT.get();
  // Captures a bare pointer, which stays valid because the service keeps holding the JWT object
  // while its routes are being served.
  r.GET("/t/bad-login", [jwt](Context& c, ApiSession&) -> HandlerReply {
    // Unauthorized writes the complete refusal, so the handler returns nothing for the wrapper to
    // add.
    jwt->Middleware().Unauthorized(c, 401, "用户名/密码 不正确");
    return std::nullopt;
  });
  r.GET("/t/slow", [](Context&, ApiSession& s) -> HandlerReply {
    {
      // The lock ends with this block, before the sleep. Held any longer, it would make the second
      // request wait here and the two handlers could not overlap.
      std::lock_guard lock(g_sessions_mu);
      g_sessions_seen.insert(&s);
    }
    // The count includes this handler. With two overlapping requests, the first to arrive gets 1
    // and the second gets 2.
    int now = ++g_overlap;
    // Gives the other request time to arrive before this handler lowers the count again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int peak = now;
    --g_overlap;
    auto repo = s.CreateRepoCtx();
    // The repository context made from a session carries no way to be cancelled: its stop token
    // has no stop state behind it.
    EXPECT_FALSE(repo.Ctx.stop_possible());
    return RawJson::Int(peak);
  });
}

// One service runs for the whole suite, in the same process as the tests. That is why capturing
// stdout in a test also catches what the server prints, and why the tests share its routes,
// globals and working directory.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static folder is found relative to the working directory.
    root_ = fs::temp_directory_path() / ("paysvc-api-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "static" / "sub");
    std::ofstream(root_ / "static" / "hello.txt") << "hello static";
    std::ofstream(root_ / "static" / "sub" / "page.html") << "<p>page</p>";
    // Lies beside the static folder, not in it. The static file test searches refused answers for
    // this exact text.
    std::ofstream(root_ / "secret.txt") << "outside the folder";
    fs::create_symlink(root_ / "secret.txt", root_ / "static" / "escape.txt");
    // Points back at the root, so /public/up/secret.txt would name the file outside if folder
    // links were followed.
    fs::create_directory_symlink(root_, root_ / "static" / "up");
    // The counterpart of escape.txt: a link whose target stays inside the folder and must still be
    // served.
    fs::create_symlink(root_ / "static" / "hello.txt", root_ / "static" / "alias.txt");
    fs::create_directories(root_ / "static" / "pages");
    std::ofstream(root_ / "static" / "pages" / "index.html") << "<p>index</p>";
    fs::create_directories(root_ / "static" / "linked");
    // A folder whose index exists but leads outside, to show that the implicit index gets the same
    // check as a file named in the request.
    fs::create_symlink(root_ / "secret.txt", root_ / "static" / "linked" / "index.html");
    // The working directory belongs to the whole process, so it is remembered here and put back
    // when the suite ends.
    old_cwd_ = fs::current_path();
    fs::current_path(root_);

    auto conf = TestConf();
    conf->Http.AllowedOrigins = {"https://shop.example/"};
    auto svc = TestService(std::move(conf));
    // Routes are added before Running starts the server thread, so the table does not change while
    // requests are being matched against it.
    AddTestRoutes(*svc);
    running_ = new Running(std::move(svc));
    ASSERT_NE(running_->Port(), 0);
  }
  static void TearDownTestSuite() {
    // Goes first: the destructor shuts the service down and joins its thread, so nothing is served
    // from the folder while it is being removed.
    delete running_;
    running_ = nullptr;
    // Leaves the folder before deleting it; otherwise the process would be left in a directory
    // that no longer exists.
    fs::current_path(old_cwd_);
    // remove_all deletes links themselves and does not follow them, so "static/up", which points
    // back to the root, causes no loop.
    fs::remove_all(root_);
  }

  static int Port() { return running_->Port(); }
  static Service& Svc() { return running_->Svc(); }
  // Signed by the running service's own JWT object, so key and lifetime are those the service
  // checks against. value() throws if no token could be made.
  static std::string Token(const JWTUser& u) { return Svc().JWT->JwtCreateToken(u).value().token; }

  static Running* running_;
  static fs::path root_;
  static fs::path old_cwd_;
};

Running* ServiceTest::running_ = nullptr;
fs::path ServiceTest::root_;
fs::path ServiceTest::old_cwd_;

TEST_F(ServiceTest, RouteTableOfTheService) {
  // The service's own routes come before the test routes ("/pay/t/...").
  std::vector<std::string> routes;
  for (const std::string& r : Svc().Engine->Routes()) {
    // The leading blank separates method and path in a route's text, so this matches the start of
    // the path. The loop stops at the first test route, which relies on Routes() keeping the order
    // of registration.
    if (r.find(" /pay/t/") != std::string::npos) break;
    routes.push_back(r);
  }
  const std::vector<std::string> table = {
      "POST /pay/single/alipay/callback", "POST /pay/single/wechat/callback", "POST /pay/multi/alipay/callback",
      "POST /pay/multi/wechat/callback",  "POST /pay/point/create",           "POST /pay/point/delete/:id",
      "GET /pay/point/list",              "GET /pay/point/detail/:id",        "POST /pay/point/update",
  };
  // Fatal because of the slice below, which drops two entries at the front and one at the back.
  // Three routes leave an empty middle; with two, its begin would lie past its end.
  ASSERT_GE(routes.size(), 3u);
  EXPECT_EQ(routes[0], "GET /public/*filepath");
  EXPECT_EQ(routes[1], "HEAD /public/*filepath");
  EXPECT_EQ(routes.back(), "GET /pay/print");
  // The notification and pay point rows, in the order of the table.
  std::vector<std::string> middle(routes.begin() + 2, routes.end() - 1);
  EXPECT_EQ(middle, table);
}

TEST_F(ServiceTest, PrintAnswersTheServerTime) {
  ::testing::internal::CaptureStdout();
  Reply r = Fetch(Port(), V::get, "/pay/print?x=1");
  // Capture ends as soon as the reply is in, so the Logger line must have been printed by then.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  auto body = utils::ParseJson(r.body).value().as_object();
  EXPECT_EQ(body.at("errorNo").as_int64(), 200);
  EXPECT_EQ(body.at("errorDesc").as_string(), "");
  auto t = utils::ParseRfc3339(body.at("result").as_string());
  ASSERT_TRUE(t.has_value()) << r.body;
  // Whole seconds are compared with five seconds of slack, for the time the request takes and the
  // fraction lost in the text form.
  EXPECT_NEAR(static_cast<double>(t->UnixSeconds()), static_cast<double>(utils::Time::Now().UnixSeconds()), 5.0);
  // The group's Logger line: address padded to 15, the path without its query.
  EXPECT_NE(out.find("      127.0.0.1=> /pay/print\n"), std::string::npos) << out;
}

TEST_F(ServiceTest, WrappersTurnHandlerOutcomesIntoTheEnvelope) {
  struct Case {
    V method;
    std::string target;
    int status;
    std::string body;
  };
  // Errors returned by handlers stay at HTTP 200 and show in errorNo alone. A real 404 with plain
  // text is left for requests that match no route, including a known path with the wrong method or
  // an empty :id.
  const Case cases[] = {
      {V::get, "/pay/t/ok", 200, R"({"errorNo":200,"result":{"a":1},"errorDesc":""})"},
      {V::get, "/pay/t/err", 200, R"({"errorNo":500,"result":null,"errorDesc":"id错误"})"},
      {V::get, "/pay/t/err404", 200, R"({"errorNo":404,"result":null,"errorDesc":"not here"})"},
      {V::get, "/pay/t/store-err", 200, R"({"errorNo":500,"result":null,"errorDesc":"store down"})"},
      {V::get, "/pay/t/self", 200, "success"},
      {V::get, "/pay/t/none", 200, ""},
      {V::get, "/pay/t/item/abc", 200, R"({"errorNo":200,"result":"abc","errorDesc":""})"},
      {V::get, "/pay/t/dev-none", 200, R"({"errorNo":200,"result":null,"errorDesc":""})"},
      {V::get, "/pay/t/dev-user", 200,
       R"({"errorNo":200,"result":{"id":"dev-user","parent":"dev-user","phone":"13900000000","role":"tester","perms":"","state":0},"errorDesc":""})"},
      {V::delete_, "/pay/t/dev-err", 200, R"({"errorNo":409,"result":null,"errorDesc":"conflict"})"},
      {V::get, "/pay/nothing-here", 404, "404 page not found"},
      {V::get, "/pay/t/item/", 404, "404 page not found"},
      {V::post, "/pay/print", 404, "404 page not found"},
  };
  Client client(Port());  // one keep-alive connection for all of them
  for (const Case& c : cases) {
    // A reply whose end was misjudged would spill into the next row on this shared connection. The
    // empty body of /pay/t/none is a good test of that.
    Reply r = client.Send(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(ServiceTest, OnlyTokenAndDevelopmentWrappersPrintAHandlerError) {
  struct Case {
    V method;
    std::string target;
    std::string printed;  // the error's own line; empty: none
    std::string body;
  };
  // Sent with each row for simplicity, though of these routes just /t/secure-err asks for a token.
  const std::string bearer = "Bearer " + Token(kAdmin);
  const Case cases[] = {
      {V::get, "/pay/t/err", "", R"({"errorNo":500,"result":null,"errorDesc":"id错误"})"},
      {V::delete_, "/pay/t/dev-err", "conflict", R"({"errorNo":409,"result":null,"errorDesc":"conflict"})"},
      {V::post, "/pay/t/secure-err", "store refused <x>",
       R"({"errorNo":500,"result":null,"errorDesc":"store refused \u003cx\u003e"})"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    Reply r = Fetch(Port(), c.method, c.target, {{"Authorization", bearer}});
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    // Then only the group's Logger line and the request log line.
    std::string logger = "      127.0.0.1=> " + c.target + "\n";
    // Compares everything before the request log line, so an extra line fails as surely as a
    // missing one, and the error must precede the Logger line. For the delete row the text is
    // "conflict", a newline, then the address padded with six blanks and "=> /pay/t/dev-err".
    EXPECT_EQ(out.substr(0, out.find("[HTTP] ")), (c.printed.empty() ? "" : c.printed + "\n") + logger) << c.target;
  }
}

TEST_F(ServiceTest, AFailingHandlerGetsTheGuardAnswerAndTheServerKeepsServing) {
  struct Case {
    V method;
    std::string target;
    std::string desc;
  };
  const Case cases[] = {{V::get, "/pay/t/throw", "系统异常"}, {V::post, "/pay/t/dev-throw", "error"}};
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    Reply r = Fetch(Port(), c.method, c.target);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 200);
    auto body = utils::ParseJson(r.body).value().as_object();
    EXPECT_EQ(body.at("errorNo").as_int64(), 500);
    EXPECT_EQ(body.at("errorDesc").as_string(), c.desc);
    // The guard puts the text of the failure in result. The same text must appear in the printed
    // report, which ties the answer to the log.
    std::string failure(body.at("result").as_string());
    EXPECT_FALSE(failure.empty());
    EXPECT_NE(out.find("recover success.\n" + failure + "\nbuf thread "), std::string::npos) << out;
    EXPECT_NE(out.find("[current]:\n"), std::string::npos);
  }
  // A request after both failures shows that the exceptions did not take the server down.
  EXPECT_EQ(Fetch(Port(), V::get, "/pay/t/ok").status, 200);
}

TEST_F(ServiceTest, MissingTokenGetsTheExact401Envelope) {
  ::testing::internal::CaptureStdout();
  Reply r = Fetch(Port(), V::post, "/pay/t/secure");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"errorNo":401,"result":{"status":401,"token":"cookie token is empty"},"errorDesc":"cookie token is empty"})");
  EXPECT_EQ(r.Header("WWW-Authenticate"), "JWT realm=pelion");
  // The status-message and unauthorised lines, then the group's Logger line.
  std::size_t a = out.find("HTTPStatusMessageFunc cookie token is empty\n");
  std::size_t b = out.find("xxxxx\ncookie token is empty 401\n");
  std::size_t c = out.find("      127.0.0.1=> /pay/t/secure\n");
  // The three presence checks are needed beside the order checks: npos is the largest value, so a
  // missing later line would still compare as coming after an earlier one.
  EXPECT_NE(a, std::string::npos) << out;
  EXPECT_NE(b, std::string::npos) << out;
  EXPECT_NE(c, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

// Signs header and claims exactly as given, for tokens that JwtCreateToken would not issue. The
// defaults yield a signature the service accepts, since kJwtKey is also the key in TestConf;
// passing another key or header spoils just that part.
std::string Crafted(std::string_view payload, std::string_view key = kJwtKey,
                    std::string_view header = R"({"alg":"HS256","typ":"JWT"})") {
  return SignHs256Token(header, payload, key);
}

int64_t NowUnix() { return utils::Time::Now().UnixSeconds(); }

TEST_F(ServiceTest, TokenSourcesAndRefusals) {
  std::string good = Token(kAdmin);
  std::string future = std::to_string(NowUnix() + 3600);
  // Left without braces so that a case can append its own state and exp, or omit one of them.
  std::string ids = R"("id":"u1","phone":"138","role":"admin","parent":"p1")";
  // Same key as the service, but a clock running 24 hours and one second late. The signature
  // verifies, so the refusal of its token must come from the expiry and shows that a token does
  // not outlast a day.
  auto expired_by_clock = MakeUtilsJwt(std::string(kJwtKey), [] {
                            return std::chrono::system_clock::now() - std::chrono::hours(24) - std::chrono::seconds(1);
                          }).value();
  std::string stale = expired_by_clock->JwtCreateToken(kAdmin).value().token;
  // Ends in a dot with an empty signature, which still makes three segments. It therefore gets as
  // far as the algorithm check, unlike "abc.def", which fails on the number of segments.
  std::string none_alg = Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                         Base64UrlEncode("{" + ids + R"(,"state":1,"exp":)" + future + "}") + ".";

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    int status;  // the result's "status"; 0: accepted
    std::string message;
  };
  // The sources are tried as header, then query, then cookie. A header without the exact "Bearer "
  // prefix counts as absent, so a request with no usable token ends with the cookie's message.
  // Messages are compared letter by letter: the stale token gives "Token is expired", exp 0 gives
  // "token is expired".
  const std::vector<Case> cases = {
      {"header", {{"Authorization", "Bearer " + good}}, "", 0, ""},
      {"query", {}, "?token=" + good, 0, ""},
      {"cookie", {{"Cookie", "jwt=" + good}}, "", 0, ""},
      {"header_preferred_over_bad_query", {{"Authorization", "Bearer " + good}}, "?token=garbage", 0, ""},
      {"lowercase_scheme_falls_to_query", {{"Authorization", "bearer " + good}}, "?token=" + good, 0, ""},
      {"lowercase_scheme_alone", {{"Authorization", "bearer " + good}}, "", 401, "cookie token is empty"},
      {"no_blank_after_scheme", {{"Authorization", "Bearer" + good}}, "", 401, "cookie token is empty"},
      {"malformed", {{"Authorization", "Bearer abc.def"}}, "", 401, "token contains an invalid number of segments"},
      {"other_key", {{"Authorization", "Bearer " + Crafted("{" + ids + R"(,"state":1,"exp":)" + future + "}", "other-key-12")}},
       "", 401, "signature is invalid"},
      {"issued_24h_and_1s_ago", {{"Authorization", "Bearer " + stale}}, "", 401, "Token is expired"},
      {"alg_none", {{"Authorization", "Bearer " + none_alg}}, "", 401, "invalid signing algorithm"},
      {"alg_hs512", {{"Authorization", "Bearer " + Crafted("{" + ids + R"(,"state":1,"exp":)" + future + "}", kJwtKey, R"({"alg":"HS512","typ":"JWT"})")}},
       "", 401, "invalid signing algorithm"},
      {"exp_missing", {{"Authorization", "Bearer " + Crafted("{" + ids + R"(,"state":1})")}}, "", 400, "missing exp field"},
      {"exp_text", {{"Authorization", "Bearer " + Crafted("{" + ids + R"(,"state":1,"exp":"later"})")}}, "", 400,
       "exp must be float64 format"},
      {"exp_null", {{"Authorization", "Bearer " + Crafted("{" + ids + R"(,"state":1,"exp":null})")}}, "", 400,
       "exp must be float64 format"},
      {"exp_zero", {{"Authorization", "Bearer " + Crafted("{" + ids + R"(,"state":1,"exp":0})")}}, "", 401, "token is expired"},
      {"state_zero", {{"Authorization", "Bearer " + Token({"u1", "p1", "138", "admin", "", 0})}}, "", 403,
       "you don't have permission to access this resource"},
      {"state_negative", {{"Authorization", "Bearer " + Token({"u1", "p1", "138", "admin", "", -1})}}, "", 403,
       "you don't have permission to access this resource"},
      {"state_missing", {{"Authorization", "Bearer " + Crafted("{" + ids + R"(,"exp":)" + future + "}")}}, "", 403,
       "you don't have permission to access this resource"},
  };
  for (const Case& c : cases) {
    Reply r = Fetch(Port(), V::post, "/pay/t/secure" + c.query, c.headers);
    EXPECT_EQ(r.status, 200) << c.name;
    auto body = utils::ParseJson(r.body);
    // Fatal, because the parsed body is dereferenced next.
    ASSERT_TRUE(body.has_value()) << c.name << ": " << r.body;
    const auto& obj = body->as_object();
    if (c.status == 0) {
      EXPECT_EQ(obj.at("errorNo").as_int64(), 200) << c.name << ": " << r.body;
      EXPECT_EQ(obj.at("result").as_object().at("id").as_string(), "u1") << c.name;
      EXPECT_FALSE(r.Has("WWW-Authenticate")) << c.name;
    } else {
      // errorNo is 401 for each refusal; the finer reason is in result.status. A token without
      // exp, for instance, gives errorNo 401 with status 400, and one with state 0 gives 401 with
      // 403.
      EXPECT_EQ(obj.at("errorNo").as_int64(), 401) << c.name << ": " << r.body;
      EXPECT_EQ(obj.at("errorDesc").as_string(), c.message) << c.name;
      EXPECT_EQ(obj.at("result").as_object().at("status").as_int64(), c.status) << c.name;
      EXPECT_EQ(obj.at("result").as_object().at("token").as_string(), c.message) << c.name;
      EXPECT_EQ(r.Header("WWW-Authenticate"), "JWT realm=pelion") << c.name;
    }
  }
  // The identity reaches the handler on every token method.
  for (V m : {V::get, V::delete_}) {
    Reply r = Fetch(Port(), m, "/pay/t/secure", {{"Authorization", "Bearer " + good}});
    EXPECT_EQ(r.body,
              R"({"errorNo":200,"result":{"id":"u1","parent":"p1","phone":"13800000000","role":"admin","perms":"","state":1},"errorDesc":""})");
  }
}

// A browser sends the jwt cookie with a request another site's page makes it
// send; such a request may read but not change anything, unless its origin
// is listed. A token the caller put in the request itself is not affected.
TEST_F(ServiceTest, TheCookieTokenDoesNotAuthoriseAnotherSitesChanges) {
  const std::string good = Token(kAdmin);
  // Host and port as a page served by this very service would have them in its Origin.
  const std::string self = "127.0.0.1:" + std::to_string(Port());
  const std::pair<std::string, std::string> cookie{"Cookie", "jwt=" + good};
  const std::pair<std::string, std::string> bearer{"Authorization", "Bearer " + good};
  struct Case {
    std::string name;
    V method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    bool refused;
  };
  // Origin decides when present: the service's own host and port pass under http or https, a
  // listed origin must match with its scheme, and "null" is refused. Without Origin,
  // Sec-Fetch-Site decides: "same-site" passes, "cross-site" does not. With neither header the
  // cookie is accepted. The listed_origin row shows that a listed Origin outweighs "cross-site".
  const std::vector<Case> cases = {
      {"no_browser_headers", V::post, {cookie}, "", false},
      {"own_origin", V::post, {cookie, {"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}}, "", false},
      {"own_origin_through_tls", V::post, {cookie, {"Origin", "https://" + self}}, "", false},
      {"listed_origin", V::post, {cookie, {"Origin", "https://shop.example"}, {"Sec-Fetch-Site", "cross-site"}}, "",
       false},
      {"same_site_without_origin", V::post, {cookie, {"Sec-Fetch-Site", "same-site"}}, "", false},
      {"read_from_another_site", V::get, {cookie, {"Origin", "http://evil.example"}}, "", false},
      {"bearer_from_another_site", V::post, {bearer, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
       "", false},
      {"query_from_another_site", V::post, {{"Origin", "http://evil.example"}}, "?token=" + good, false},
      {"another_site", V::post, {cookie, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, "", true},
      {"another_port", V::post, {cookie, {"Origin", "http://127.0.0.1:1"}}, "", true},
      {"listed_host_over_http", V::post, {cookie, {"Origin", "http://shop.example"}}, "", true},
      {"opaque_origin", V::post, {cookie, {"Origin", "null"}}, "", true},
      {"cross_site_without_origin", V::post, {cookie, {"Sec-Fetch-Site", "cross-site"}}, "", true},
      {"delete_from_another_site", V::delete_, {cookie, {"Origin", "http://evil.example"}}, "", true},
      // The header yields no token, so the cookie's is the one used.
      {"bad_header_then_cookie", V::post, {{"Authorization", "bearer " + good}, cookie, {"Origin", "http://evil.example"}},
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Fetch(Port(), c.method, "/pay/t/secure" + c.query, c.headers);
    EXPECT_EQ(r.status, 200);
    if (c.refused) {
      // The token itself is valid, hence status 403 in the result, under the usual errorNo 401.
      EXPECT_EQ(r.body, R"({"errorNo":401,"result":{"status":403,"token":"cookie token is refused for a cross-site request"},)"
                        R"("errorDesc":"cookie token is refused for a cross-site request"})");
      EXPECT_EQ(r.Header("WWW-Authenticate"), "JWT realm=pelion");
    } else {
      EXPECT_EQ(r.body,
                R"({"errorNo":200,"result":{"id":"u1","parent":"p1","phone":"13800000000","role":"admin","perms":"","state":1},"errorDesc":""})");
    }
  }
}

TEST_F(ServiceTest, AFailedLoginHasItsOwnDescriptionAndStatusMinusOne) {
  // Other refusals repeat one message in token and errorDesc. Here the two differ, and the 401 the
  // handler passed appears as errorNo but is replaced by -1 in the result.
  EXPECT_EQ(Fetch(Port(), V::get, "/pay/t/bad-login").body,
            R"({"errorNo":401,"result":{"status":-1,"token":"用户名/密码 不正确"},"errorDesc":"账号密码不对"})");
}

// Correctly signed claims of the wrong types identify nobody: refused like a
// token that does not verify, with no failure recovered and no stack dumped.
TEST_F(ServiceTest, WronglyTypedClaimsInAValidTokenAreRefused401) {
  // The expiry lies an hour ahead, so the token passes that check and the claims are what gets it
  // refused.
  std::string future = std::to_string(NowUnix() + 3600);
  struct Case {
    std::string claims;
    std::string message;
  };
  // One claim is wrong per row. Numbers in text form are not converted, so state "1" is refused,
  // and a null is reported as null for id but as "not a number" for state. Leaving state out is a
  // different matter: the earlier test expects 403 for that.
  const Case cases[] = {
      {R"("id":7,"phone":"138","role":"admin","parent":"p1","state":1)", "claim \"id\" is not a text"},
      {R"("id":null,"phone":"138","role":"admin","parent":"p1","state":1)", "claim \"id\" is null"},
      {R"("id":"u1","role":"admin","parent":"p1","state":1)", "claim \"phone\" is missing"},
      {R"("id":"u1","phone":"138","role":["admin"],"parent":"p1","state":1)", "claim \"role\" is not a text"},
      {R"("id":"u1","phone":"138","role":"admin","parent":{},"state":1)", "claim \"parent\" is not a text"},
      {R"("id":"u1","phone":"138","role":"admin","parent":"p1","state":"1")", "claim \"state\" is not a number"},
      {R"("id":"u1","phone":"138","role":"admin","parent":"p1","state":null)", "claim \"state\" is not a number"},
      {R"("id":"u1","phone":"138","role":"admin","parent":"p1","state":true)", "claim \"state\" is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claims);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Reply r = Fetch(Port(), V::post, "/pay/t/secure",
                    {{"Authorization", "Bearer " + Crafted("{" + c.claims + R"(,"exp":)" + future + "}")}});
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 200);
    // The messages contain double quotes, which must be escaped in the expected JSON. The printed
    // line further down has them unescaped.
    const std::string quoted = utils::JsonQuote(c.message);
    EXPECT_EQ(r.body, R"({"errorNo":401,"result":{"status":401,"token":)" + quoted + R"(},"errorDesc":)" + quoted + "}");
    EXPECT_EQ(r.Header("WWW-Authenticate"), "JWT realm=pelion");
    EXPECT_NE(out.find("xxxxx\n" + c.message + " 401\n"), std::string::npos) << out;
    EXPECT_EQ((out + err).find("recovered"), std::string::npos) << out << err;
    // "[current]:" heads the stack dump that the guard prints for a throwing handler, so its
    // absence shows that the refusal was an ordinary return.
    EXPECT_EQ((out + err).find("[current]:"), std::string::npos) << out << err;
  }
  EXPECT_EQ(Fetch(Port(), V::get, "/pay/t/ok").status, 200);
}

TEST_F(ServiceTest, RequestLogMasksTheTokenQueryParameter) {
  std::string good = Token(kAdmin);
  // After ';' the token is part of x's value to the router, and hidden all the same.
  for (std::string sep : {"&", ";"}) {
    SCOPED_TRACE(sep);
    ::testing::internal::CaptureStdout();
    Reply r = Fetch(Port(), V::post, "/pay/t/secure?a=1" + sep + "token=" + good);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Holds for both separators although their outcomes differ: after ';' the router finds no
    // token, and a refusal is also sent with HTTP 200.
    EXPECT_EQ(r.status, 200);
    // Searches the whole output, so the token may not turn up in another line either.
    EXPECT_EQ(out.find(good), std::string::npos) << out;
    // The method padded to 7 columns, two blanks, the quoted path with its query.
    EXPECT_NE(out.find(R"( |       127.0.0.1 | POST     "/pay/t/secure?a=1)" + sep + R"(token=***")"), std::string::npos)
        << out;
  }
}

TEST_F(ServiceTest, PreflightIsAnswered204WithoutRunningTheHandler) {
  g_preflight_handler_runs = 0;
  // The second path is registered nowhere and gets the same 204, so a preflight is answered ahead
  // of route matching.
  for (std::string path : {"/pay/t/preflight-probe", "/no/such/route"}) {
    Reply r = Fetch(Port(), V::options, path,
                    {{"Origin", "http://other.example"}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_FALSE(r.Has("Content-Length")) << path;  // forbidden on a 204
    EXPECT_FALSE(r.Has("Transfer-Encoding")) << path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS") << path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Origin,Content-Length,Content-Type,Authorization") << path;
    // In seconds: 43200 is 12 hours.
    EXPECT_EQ(r.Header("Access-Control-Max-Age"), "43200") << path;
    EXPECT_FALSE(r.Has("Access-Control-Allow-Credentials")) << path;
    EXPECT_FALSE(r.Has("Access-Control-Expose-Headers")) << path;
  }
  EXPECT_EQ(g_preflight_handler_runs.load(), 0);
  // Without a length the answer still ends where it should on a kept-alive connection.
  Client keep(Port());
  EXPECT_EQ(keep.Send(V::options, "/pay/print", {{"Origin", "http://other.example"}}).status, 204);
  // Reads correctly only if the client took the 204 as complete. Leftover bytes, or a wait for a
  // body, would break this second exchange.
  EXPECT_EQ(keep.Send(V::get, "/pay/t/ok").body, R"({"errorNo":200,"result":{"a":1},"errorDesc":""})");
}

TEST_F(ServiceTest, CorsHeadersOnlyForCrossOriginRequests) {
  std::string self = "127.0.0.1:" + std::to_string(Port());
  struct Case {
    std::string origin;
    bool cors;
  };
  // The service's own host and port count as same origin under either scheme. The empty entry
  // stands for a request with no Origin header.
  const Case cases[] = {{"http://other.example", true}, {"http://" + self, false}, {"https://" + self, false},
                        {"", false}};
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    Reply get = Fetch(Port(), V::get, "/pay/t/ok", h);
    Reply post = Fetch(Port(), V::post, "/pay/t/preflight-probe", h);
    for (const Reply* r : {&get, &post}) {
      EXPECT_EQ(r->status, 200) << c.origin;
      EXPECT_EQ(r->Has("Access-Control-Allow-Origin"), c.cors) << c.origin;
      if (c.cors) {
        EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*");
      }
      // The list of methods belongs to preflight answers and must not appear on ordinary ones.
      EXPECT_FALSE(r->Has("Access-Control-Allow-Methods")) << c.origin;
    }
  }
}

TEST_F(ServiceTest, StaticFilesAreServedFromTheFolderOnly) {
  struct Case {
    std::string raw_target;
    int status;
    std::string body;
  };
  // Percent escapes are judged after decoding, so %2e%2e is refused like "..". An encoded slash is
  // refused even where the file exists: sub%2fpage.html gives 404, sub/page.html gives 200. A
  // folder answers with its index if the path ends in a slash, so /public/pages/ works and
  // /public/pages does not.
  const Case cases[] = {
      {"/public/hello.txt", 200, "hello static"},
      {"/public/sub/page.html", 200, "<p>page</p>"},
      {"/public/alias.txt", 200, "hello static"},  // a link that stays inside
      {"/public/../secret.txt", 404, ""},
      {"/public/sub/../../secret.txt", 404, ""},
      {"/public/%2e%2e/secret.txt", 404, ""},
      {"/public/%2E%2E%2Fsecret.txt", 404, ""},
      {"/public/sub%2fpage.html", 404, ""},
      {"/public/..%5csecret.txt", 404, ""},
      {"/public/escape.txt", 404, ""},       // a link to a file outside
      {"/public/up/secret.txt", 404, ""},    // a link to a folder outside
      {"/public/hello.txt%00.png", 404, ""},
      {"/public/", 404, ""},                 // no listings
      {"/public/sub", 404, ""},
      {"/public", 404, ""},
      {"/public/missing.txt", 404, ""},
      {"/public/pages/", 200, "<p>index</p>"},  // a folder's index
      {"/public/pages/index.html", 200, "<p>index</p>"},
      {"/public/pages", 404, ""},
      {"/public/sub/", 404, ""},     // a folder without one
      {"/public/linked/", 404, ""},  // an index that links outside
      {"/public/up/", 404, ""},
  };
  for (const Case& c : cases) {
    // The request is written out by hand so that the dots and escapes reach the server unchanged.
    // "Connection: close" makes the end of the answer plain.
    std::string answer =
        RawExchange(Port(), "GET " + c.raw_target + " HTTP/1.1\r\nHost: x\r\nOrigin: http://other.example\r\n"
                                                      "Connection: close\r\n\r\n");
    std::string status_line = answer.substr(0, answer.find("\r\n"));
    EXPECT_EQ(status_line, "HTTP/1.1 " + std::to_string(c.status) + (c.status == 200 ? " OK" : " Not Found"))
        << c.raw_target;
    // The request names a foreign origin, yet the static folder sends no CORS header, unlike the
    // /pay routes.
    EXPECT_EQ(answer.find("Access-Control-Allow-Origin"), std::string::npos) << c.raw_target;
    if (c.status == 200) {
      // Skips the four characters of the blank line that ends the headers; the rest is the body.
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body) << c.raw_target;
    } else {
      EXPECT_EQ(answer.find("outside the folder"), std::string::npos) << c.raw_target;
    }
  }
  // Every answer of the folder, found or not, keeps the pages to their own
  // origin and out of other sites' frames.
  for (std::string target : {"/public/sub/page.html", "/public/missing.txt"}) {
    Reply r = Fetch(Port(), V::get, target);
    EXPECT_EQ(r.Header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
              "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'")
        << target;
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << target;
  }
  // The page policy belongs to the static folder and is not put on API answers.
  EXPECT_FALSE(Fetch(Port(), V::get, "/pay/t/ok").Has("Content-Security-Policy"));
  Reply head = Fetch(Port(), V::head, "/public/hello.txt");
  EXPECT_EQ(head.status, 200);
  // "hello static" is 12 bytes. HEAD reports the length of the file but sends no body.
  EXPECT_EQ(head.Header("Content-Length"), "12");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(Fetch(Port(), V::post, "/public/hello.txt").status, 404);
}

TEST_F(ServiceTest, SessionCookieIsSignedAndRoundTrips) {
  Reply set = Fetch(Port(), V::get, "/pay/t/session-set?who=alice");
  std::string cookie = set.Header("Set-Cookie");
  // rfind with position 0 tests for a prefix: it can match at the very start or not at all.
  ASSERT_EQ(cookie.rfind("dcsession=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("; Path=/"), std::string::npos);
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
  // Drops the attributes after the first ';', leaving the name=value pair that a browser would
  // send back.
  std::string value = cookie.substr(0, cookie.find(';'));
  Reply get = Fetch(Port(), V::get, "/pay/t/session-get", {{"Cookie", value}});
  EXPECT_EQ(get.body, R"({"errorNo":200,"result":"alice","errorDesc":""})");

  // Values changed by the client no longer verify: a new, empty session.
  std::string forged = value;
  // For "dcsession=" the equals sign is at index 9, so this is 10, the first character of the
  // value.
  std::size_t payload_at = forged.find('=') + 1;
  // Picks a letter that is sure to differ from the present one: 'e' becomes 'f', anything else
  // becomes 'e'.
  forged[payload_at] = forged[payload_at] == 'e' ? 'f' : 'e';
  Reply bad = Fetch(Port(), V::get, "/pay/t/session-get", {{"Cookie", forged}});
  EXPECT_EQ(bad.body, R"({"errorNo":200,"result":null,"errorDesc":""})");
  // Nothing is written back unless a handler saves.
  EXPECT_FALSE(Fetch(Port(), V::get, "/pay/t/ok").Has("Set-Cookie"));
}

TEST_F(ServiceTest, ConcurrentRequestsGetTheirOwnSessions) {
  // Drops addresses from an earlier run of this test in the same process, which would spoil the
  // count at the end.
  g_sessions_seen.clear();
  Reply a, b;
  std::thread t1([&] { a = Fetch(Port(), V::get, "/pay/t/slow"); });
  std::thread t2([&] { b = Fetch(Port(), V::get, "/pay/t/slow"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200);
  // They ran at the same time, each with an ApiSession of its own.
  std::string peaks = a.body + b.body;
  // Which request came second is unknown, so both bodies are searched together for the 2. Two
  // requests handled in turn would both report 1.
  EXPECT_NE(peaks.find(R"("result":2)"), std::string::npos) << peaks;
  EXPECT_EQ(g_sessions_seen.size(), 2u);
}

}  // namespace
}  // namespace paysvc::api::testing
