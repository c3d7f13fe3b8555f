// A loopback server that plays WeChat Pay's API v3 for tests.
//
// It checks the Authorization signature of every request with the merchant's
// public key (401 SIGN_ERROR otherwise), answers signed with its platform key
// (Wechatpay-Timestamp/-Nonce/-Signature/-Serial), serves /v3/certificates
// encrypted with the API v3 key, and implements the operations the service
// uses: Native, JSAPI (and mini-program), App and H5 orders (direct and
// partner; a prepay id "wx<out_trade_no>" for JSAPI and App), closes, refunds
// and refund queries. Tests can make it answer with business errors, HTTP 400 bodies,
// bad signatures, expired time stamps or slowly, rotate its platform
// certificate, and build signed notifications.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/gateways/gateway_http.hpp"
#include "tools/gateways/statement_book.hpp"

namespace paysvc::testing {

struct TestPki;

struct WechatGatewayConfig {
  std::string mch_id = "1900000001";  // the merchant (or service provider) id it accepts
  std::string merchant_serial;        // serial_no expected in Authorization
  std::string merchant_public_pem;    // checks the request signatures
  std::string api_v3_key;             // 32 bytes; encrypts the platform certificates
  bool tls = false;                   // HTTPS with the test PKI's server certificate
  // Platform public-key mode: TestPki's WeChat Pay public key under this id
  // signs (until SignWith names a certificate), and every request must carry
  // the id in Wechatpay-Serial (400 otherwise). Empty: certificate mode only.
  std::string public_key_id;
  // In public-key mode, whether /v3/certificates still serves the platform
  // certificates (a merchant moving to the public key); 404 otherwise.
  bool serve_certificates = true;
  // The platform keys and certificates; none: TestPki::Shared().
  const TestPki* pki = nullptr;
};

// TestPki's merchant key and serial, a fixed 32-byte API v3 key.
WechatGatewayConfig DefaultWechatGatewayConfig();

class WechatGateway {
 public:
  enum class Fault {
    kNone,
    kBadSignature,      // a valid base64 signature over other bytes
    kExpiredTimestamp,  // signed correctly, but ten minutes old
    kUnknownSerial,     // Wechatpay-Serial names no served certificate
    kSignTestProbe,     // the provider's "WECHATPAY/SIGNTEST/" probe signature
  };

  // How later answers, certificate downloads and notifications stray from
  // the protocol, for the checks made on them; Deviation{} is the protocol.
  struct Deviation {
    std::optional<std::string> timestamp;       // Wechatpay-Timestamp as it stands (signed over)
    std::chrono::seconds age{0};                // else now minus this (negative: ahead)
    std::optional<std::string> signature_type;  // a Wechatpay-Signature-Type header
    std::string algorithm = "AEAD_AES_256_GCM"; // of encrypted certificates and resources
    std::size_t nonce_size = 12;                // of their AES-GCM nonce
    std::optional<std::string> effective_time;  // of every served certificate
    std::optional<std::string> expire_time;
  };

  struct Received {
    std::string method;
    std::string target;  // path and query as sent
    std::string body;
    boost::json::value json;  // the parsed body (null when none)
    std::string wechatpay_serial{};  // the request's Wechatpay-Serial header
    std::chrono::system_clock::time_point at{};  // when it came
  };

  struct Notification {
    GatewayHeaders headers;  // the four Wechatpay- headers and Content-Type
    std::string body;
  };

  explicit WechatGateway(WechatGatewayConfig config = DefaultWechatGatewayConfig());
  ~WechatGateway();
  WechatGateway(const WechatGateway&) = delete;
  WechatGateway& operator=(const WechatGateway&) = delete;

  std::string BaseUrl() const;
  const WechatGatewayConfig& Config() const;
  // With tls: a file holding the CA certificate that signed the server certificate.
  std::string CaFile() const;

  // Platform certificates. At start it serves TestPki's old and current
  // platform certificates and signs with the current one (with the public key
  // in public-key mode). SignWith also takes the public key id.
  std::string SignerSerial() const;
  std::vector<std::string> ServedSerials() const;
  // A fresh key and certificate, served from now on (the newest); not yet the signer.
  std::string AddPlatformCertificate();
  void SignWith(const std::string& serial);
  // No longer served by /v3/certificates (it may still sign if told to).
  void RetirePlatformCertificate(const std::string& serial);

  // Applied to every answer, /v3/certificates included, until reset.
  void SetFault(Fault fault);
  // Applied like the fault, and to notifications made from now on.
  void SetDeviation(Deviation deviation);
  void SetDelay(std::chrono::milliseconds delay);
  // A fixed answer (signed like any other) for one method and path (no query),
  // replacing the operation until ClearAnswers.
  void SetAnswer(const std::string& method, const std::string& path, int status, std::string body);
  // A provider refusal: {"code":code,"message":message} with that status.
  void SetBusinessError(const std::string& method, const std::string& path, int status, const std::string& code,
                        const std::string& message);
  void ClearAnswers();
  // How the order queries (direct and partner) and closes answer for this
  // order from now on: paid SUCCESS, unpaid NOTPAY, closed CLOSED, not found
  // 404 ORDER_NOT_EXIST; a close of an unpaid order closes it, of a paid one
  // is 400 ORDERPAID. An order without a state is not found; its close is 204.
  // kPaidAtClose answers NOTPAY until a close, which finds it paid.
  void SetTrade(const std::string& out_trade_no, GatewayTrade state);
  std::optional<GatewayTrade> Trade(const std::string& out_trade_no) const;
  // With on, every order made from now on without a state is unpaid, so that
  // a close right after its creation finds it.
  void SetTradesOnCreation(bool on);

  // Refunds. By default a refund is answered PROCESSING and its query shows
  // its outcome at once, with no notification. SetRefundNotifications makes
  // refunds asked from now on end `after` their request, as WeChat Pay's do:
  // their query shows PROCESSING until then, and then their outcome, and
  // their notification (REFUND.<outcome>) is posted to the refund's
  // notify_url, unless withheld. A refund number asked again is the same
  // refund. SetRefundOutcome: how refunds asked from now on end, "SUCCESS",
  // "ABNORMAL" or "CLOSED".
  void SetRefundNotifications(std::chrono::milliseconds after, bool withhold = false);
  void SetRefundOutcome(std::string status);
  // Refund notifications posted so far (each once; a refused one is not retried).
  size_t RefundNotificationsPosted() const;
  // The decrypted resource of the notification of a refund the gateway took.
  std::string RefundResource(const std::string& out_refund_no) const;
  // The daily trade bills it serves (/v3/bill/tradebill and its download).
  StatementBook& Statements();

  // Requests that passed the signature check, in order of arrival.
  std::vector<Received> Requests() const;
  // The last such request for a path (no query); throws when there is none.
  Received LastRequest(const std::string& path) const;
  size_t CertificateDownloads() const;
  size_t RefusedSignatures() const;

  // A payment notification as WeChat Pay posts it, signed by the current
  // signer (and the current fault), its resource encrypted with api_v3_key
  // (the gateway's own when empty).
  Notification MakeNotification(std::string_view resource_json, std::string_view event_type = "TRANSACTION.SUCCESS",
                                std::string_view api_v3_key = {}) const;
  // The decrypted resource of a payment notification (direct form), for an
  // order of `total` fen made under app_id.
  static std::string TransactionResource(std::string_view mch_id, std::string_view out_trade_no,
                                         std::string_view trade_state, int64_t total = 100,
                                         std::string_view app_id = "wxd678efh567hg6787");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<GatewayHttp> http_;
  std::jthread notifier_;  // last: stopped before the state above goes
};

}  // namespace paysvc::testing
