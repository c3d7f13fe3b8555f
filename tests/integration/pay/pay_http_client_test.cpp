// The provider transport against a real loopback HTTP(S) server.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pay/http_client.hpp"
#include "tools/gateways/gateway_http.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/test_pki.hpp"

namespace paysvc::pay {
namespace {

using testing::GatewayHttp;
using testing::GatewayRequest;
using testing::GatewayResponse;

GatewayResponse Echo(const GatewayRequest& r) {
  return {200, {{"X-Method", r.method}, {"X-Target", r.target}, {"X-Seen", r.Header("x-test")}}, r.body, {}};
}

TEST(HttpClient, SendsMethodTargetHeadersAndBodyAndReadsTheAnswer) {
  GatewayHttp gw(Echo);
  HttpClient client;
  auto res = client.Do({"POST", gw.BaseUrl() + "/gateway.do?a=1", {{"X-Test", "yes"}}, "k=v&x=%E4%B8%AD", {}});
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("x-method"), "POST");
  EXPECT_EQ(res->Header("X-TARGET"), "/gateway.do?a=1");
  EXPECT_EQ(res->Header("x-seen"), "yes");
  EXPECT_EQ(res->body, "k=v&x=%E4%B8%AD");

  auto get = client.Do({"GET", gw.BaseUrl() + "/v3/x", {}, "", {}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->Header("x-method"), "GET");
  EXPECT_EQ(get->body, "");
}

TEST(HttpClient, AnyStatusIsAnAnswerNotAnError) {
  GatewayHttp gw([](const GatewayRequest&) { return GatewayResponse{400, {}, R"({"code":"PARAM_ERROR"})", {}}; });
  HttpClient client;
  auto res = client.Do({"POST", gw.BaseUrl() + "/", {}, "x", {}});
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"code":"PARAM_ERROR"})");
}

TEST(HttpClient, ReusesItsConnectionAcrossCalls) {
  GatewayHttp gw(Echo);
  HttpClient client;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Do({"POST", gw.BaseUrl() + "/", {}, "x", {}}));
  EXPECT_EQ(gw.RequestCount(), 5u);
  EXPECT_EQ(gw.ConnectionCount(), 1u);
}

TEST(HttpClient, ServesConcurrentCallersEachTheirOwnAnswer) {
  GatewayHttp gw(Echo);
  HttpClient client;
  constexpr int kThreads = 8, kCalls = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string body = "t" + std::to_string(t) + "i" + std::to_string(i);
        auto res = client.Do({"POST", gw.BaseUrl() + "/", {}, body, {}});
        if (!res || res->body != body) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(gw.ConnectionCount(), static_cast<size_t>(kThreads));
}

TEST(HttpClient, TransportFailuresAreErrorsNamingTheCall) {
  GatewayHttp slow([](const GatewayRequest&) { return GatewayResponse{200, {}, "late", std::chrono::milliseconds(3000)}; });
  HttpClientOptions opts;
  opts.timeout = std::chrono::milliseconds(300);
  HttpClient client(opts);
  auto start = std::chrono::steady_clock::now();
  auto res = client.Do({"POST", slow.BaseUrl() + "/slow", {}, "x", {}});
  ASSERT_FALSE(res);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_TRUE(res.error().text.starts_with("POST \"" + slow.BaseUrl() + "/slow\": Timeout was reached")) << res.error().text;

  // A per-call time-out overrides the client's.
  auto longer = client.Do({"POST", slow.BaseUrl() + "/slow", {}, "x", std::chrono::milliseconds(100)});
  ASSERT_FALSE(longer);

  int port = testing::FreePort();
  auto refused = client.Do({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, "", {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("GET \"http://127.0.0.1:" + std::to_string(port) + "/\": ")) << refused.error().text;
}

TEST(HttpClient, VerifiesTheServerCertificate) {
  const auto& pki = testing::TestPki::Shared();
  GatewayHttp gw(Echo, testing::GatewayTls{pki.tls_server_cert + pki.tls_ca_cert, pki.tls_server_key.private_pem});
  auto dir = std::filesystem::temp_directory_path() / testing::UniqueName("pay-tls");
  auto files = pki.WriteFiles(dir.string());

  HttpClientOptions trusted;
  trusted.ca_file = files.at("tls_ca_cert");
  auto ok = HttpClient(trusted).Do({"POST", gw.BaseUrl() + "/", {}, "tls", {}});
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->body, "tls");

  // The system's trust store does not know the test CA: the call must fail.
  auto refused = HttpClient().Do({"POST", gw.BaseUrl() + "/", {}, "tls", {}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("SSL"), std::string::npos) << refused.error().text;

  // Trusting a CA that did not issue the server certificate fails too.
  HttpClientOptions wrong_ca;
  wrong_ca.ca_file = files.at("alipay_root_cert");
  EXPECT_FALSE(HttpClient(wrong_ca).Do({"POST", gw.BaseUrl() + "/", {}, "tls", {}}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace paysvc::pay
