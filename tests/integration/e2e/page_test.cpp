// The pay point page in a real browser: headless Chromium driven by
// playwright-core (points_page.js) against one running service with its own
// servers, the page's static files copied into the service's folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "api/jwt.hpp"
#include "tests/integration/e2e/e2e_support.hpp"
#include "tests/support/stack.hpp"
#include "utils/json.hpp"

namespace paysvc::e2e {
namespace {

namespace fs = std::filesystem;

std::string Token(const std::string& key) {
  api::JWTUser admin;
  admin.ID = "page-admin";
  admin.State = 1;
  return api::MakeUtilsJwt(key).value()->JwtCreateToken(admin).value().token;
}

TEST(PointsPageTest, CreateListEditDeleteInTheBrowser) {
  const std::string playwright = PAYSVC_BUILD_DIR "/node/node_modules/playwright-core";
  ASSERT_TRUE(fs::exists(playwright)) << playwright << " is missing: scripts/setup installs it";
  ASSERT_TRUE(fs::exists(PAYSVC_CHROMIUM)) << PAYSVC_CHROMIUM << " is missing: scripts/setup installs it";

  // A configuration service of its own: it answers every "mongo" request on its NATS.
  auto stack = testing::Stack::Start();
  const std::string dir = MakeTempDir("paysvc-page");
  fs::copy(PAYSVC_SOURCE_DIR "/static", dir + "/static", fs::copy_options::recursive);
  auto configer = StartConfiger(stack->NatsUrl(), stack->MongoUri() + "paysvc_page?appname=page",
                                stack->RedisAddr() + "#0");
  ServiceConfig config{stack->NatsUrl(), testing::FreePort(), {}, {}};
  WriteConfig(dir, config);
  auto service = StartPaysvc(dir);
  ASSERT_TRUE(WaitServing(*service, config.port, 60s)) << service->Stdout() << service->Stderr();

  // The address ./scripts/run prints, made the same way.
  auto address = testing::Process::Spawn("/bin/bash", {PAYSVC_SOURCE_DIR "/scripts/page-url", PAYSVC_BUILD_DIR "/paysvc",
                                                       dir + "/app.yaml", std::to_string(config.port)});
  ASSERT_EQ(address->Wait(30s), 0) << address->Stderr();
  std::string token_url = address->Stdout();
  ASSERT_TRUE(token_url.ends_with("\n")) << token_url;
  token_url.pop_back();

  const std::string project = testing::UniqueName("page");
  auto browser = testing::Process::Spawn(
      PAYSVC_NODE, {PAYSVC_SOURCE_DIR "/tests/integration/e2e/points_page.js"},
      {{"PAYSVC_PLAYWRIGHT", playwright},
       {"PAYSVC_CHROMIUM", PAYSVC_CHROMIUM},
       {"PAYSVC_PAGE_URL", "http://127.0.0.1:" + std::to_string(config.port) + "/public/points/index.html"},
       {"PAYSVC_PROJECT", project},
       {"PAYSVC_TOKEN", Token(config.jwt_key)},
       {"PAYSVC_FOREIGN_TOKEN", Token("another-key1")},
       {"PAYSVC_TOKEN_URL", token_url}});
  const auto status = browser->Wait(180s);
  EXPECT_EQ(status, 0) << browser->Stdout() << browser->Stderr();

  // What the page left in the store: eleven of its twelve points.
  const auto list = Http(config.port, "GET", "/pay/point/list?size=50&query=%7B%22project%22%3A%22" + project + "%22%7D");
  const auto env = utils::ParseJson(list.body).value().as_object();
  EXPECT_EQ(env.at("result").as_object().at("total").to_number<int64_t>(), 11) << list.body;

  service.reset();
  configer.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace paysvc::e2e
