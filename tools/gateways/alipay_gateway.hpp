// A loopback server that plays Alipay's open-platform gateway for tests.
//
// It takes the form POSTs of /gateway.do, checks the request signature with
// the application's public key (from the application certificate) and the
// certificate serial numbers, refuses bad ones the way Alipay does, and
// answers signed with the test Alipay key. Tests can make it answer business
// errors, HTTP errors, badly signed or undecodable answers, or slowly.
//
// It also takes the payments the payer's device brings to Alipay itself:
// the browser's GET of a mobile or PC web payment URL (answered with the
// cashier page, with "pay" and "cancel" buttons when the owner says what
// they do and a link back to the return_url, or Alipay's error page) and the order string an app posts
// (answered as the app SDK's result), checked the same way and for the
// method's product code and required business fields. Any trade it took can
// then be notified to the trade's notify_url.
#pragma once

#include <boost/json.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/gateways/gateway_http.hpp"
#include "tools/gateways/statement_book.hpp"
#include "tools/gateways/test_pki.hpp"

namespace paysvc::testing {

// The certificate SN of Alipay's certificate mode derived with the openssl
// command line (issuer with -nameopt RFC2253,-esc_msb, serial in decimal, MD5), for
// checks independent of the client's own code.
std::string OpensslCertSn(const std::string& cert_pem);

class AlipayGateway {
 public:
  struct Received {
    std::map<std::string, std::string> params;  // the form (or a GET's query), unescaped
    boost::json::object biz;                    // biz_content parsed
    std::string content_type;
    std::string http_method;  // "POST", or "GET" for a browser payment
    bool signature_ok = false;
    // The sub_code Alipay would refuse the request with; empty when taken.
    std::string refusal;
    std::chrono::system_clock::time_point at{};  // when it came
  };

  // A trade the gateway took (a precreate, an app order, a browser payment),
  // as its notification names it.
  struct TakenTrade {
    std::string method;
    std::string app_id;
    std::string out_trade_no;
    std::string subject;
    std::string total_amount;  // as the request wrote it
    std::string notify_url;
    std::string code_url;  // a precreate's QR code text as answered; empty for the others
    std::string seller_id;  // a sub-merchant's, as the request named it; empty for the platform's own
    std::chrono::system_clock::time_point at{};  // when the request came
  };

  enum class Mode {
    kCertificate,  // requests carry the certificate SNs; answers name Alipay's
    kPublicKey,    // plain public-key mode: no SN either way
  };

  // Keys and certificates from pki; the SNs it expects are derived with the
  // openssl command line.
  explicit AlipayGateway(const TestPki& pki = TestPki::Shared(), std::optional<GatewayTls> tls = std::nullopt,
                         Mode mode = Mode::kCertificate);
  explicit AlipayGateway(Mode mode) : AlipayGateway(TestPki::Shared(), std::nullopt, mode) {}
  ~AlipayGateway();

  // "http://127.0.0.1:PORT/gateway.do".
  std::string Url() const;

  // Every later answer is this business error (signed, as Alipay does).
  void SetBusinessError(std::string code, std::string msg, std::string sub_code, std::string sub_msg);
  // Every later answer has this HTTP status and body, unsigned.
  void SetHttpError(int status, std::string body);
  // Later answers carry a signature that does not match their content.
  void SetBadSignature(bool on);
  // Later answers are held back this long.
  void SetDelay(std::chrono::milliseconds delay);
  // Later answers of this method carry exactly this member text (signed over
  // those bytes), instead of the built-in success answer; an empty text
  // brings the built-in answer back.
  void SetRawMember(const std::string& method, std::string member_json);
  // Later answers are this body as it stands (no signing).
  void SetRawBody(std::string body);
  // How "alipay.trade.query" and "alipay.trade.close" answer for this trade
  // from now on; a close of an unpaid trade closes it. A query of a trade
  // without a state is ACQ.TRADE_NOT_EXIST; its close is the plain success. A
  // close of a paid trade (kPaidAtClose becomes paid then) is ACQ.TRADE_STATUS_ERROR.
  void SetTrade(const std::string& out_trade_no, GatewayTrade state);
  std::optional<GatewayTrade> Trade(const std::string& out_trade_no) const;
  // With on, every trade taken from now on without a state is unpaid (as if
  // scanned at once), so that a close right after its creation finds it.
  void SetTradesOnCreation(bool on);
  // Later refunds are taken without the money moving yet (fund_change "N");
  // their query shows them refunded.
  void SetRefundsPending(bool on);
  // The daily statements it serves (alipay.data.dataservice.bill.downloadurl.query and the download).
  StatementBook& Statements() { return statements_; }
  // Back to well-signed success answers.
  void Reset();

  // What the cashier page's "pay" and "cancel" buttons do for a trade: the
  // text shown to the payer then, and whether it worked. Without one the
  // page has no buttons.
  using CashierAction = std::function<std::pair<bool, std::string>(const std::string& out_trade_no,
                                                                    const std::string& action)>;
  void SetCashierAction(CashierAction action);

  // An asynchronous notification as Alipay posts it: params with "sign_type"
  // RSA2 and "sign" made with the test Alipay key over every parameter but
  // those two (empty ones as "name="), sorted. The form body, URL-encoded:
  std::string MakeNotification(const std::map<std::string, std::string>& params) const;
  // ... or the signed parameters themselves.
  std::map<std::string, std::string> SignNotification(std::map<std::string, std::string> params) const;

  // The trades taken so far, in the order their requests came.
  std::vector<TakenTrade> Taken() const;
  // What Alipay notifies of a taken trade, unsigned: "pay" (TRADE_SUCCESS),
  // "close" (TRADE_CLOSED) or "refund" (a full refund: TRADE_CLOSED with the
  // refund fee). trade_no is Alipay's own number of the trade.
  static std::map<std::string, std::string> TradeNotice(const TakenTrade& trade, const std::string& action,
                                                        const std::string& trade_no);
  // Posts the signed notice of action for the last trade taken with that
  // out_trade_no to its notify_url and returns the answer's body; throws when
  // no such trade was taken or the post fails.
  std::string Notify(const std::string& out_trade_no, const std::string& action) const;

  std::vector<Received> Requests() const;
  Received Last() const;  // throws when nothing was received
  size_t RequestCount() const;

  const std::string& ExpectedAppCertSn() const { return app_cert_sn_; }
  const std::string& ExpectedRootCertSn() const { return root_cert_sn_; }
  const std::string& AlipayCertSn() const { return alipay_cert_sn_; }

 private:
  GatewayResponse Handle(const GatewayRequest& req);
  GatewayResponse Cashier(const GatewayRequest& req);
  // Why Alipay would refuse the request before looking at its business
  // content (signature, certificate SNs): its sub_code and sub_msg.
  std::optional<std::pair<std::string, std::string>> PublicRefusal(const Received& in) const;
  std::string SignedBody(const std::string& method, const std::string& member) const;

  const TestPki& pki_;
  const Mode mode_;
  std::string app_cert_sn_;
  std::string root_cert_sn_;
  std::string alipay_cert_sn_;

  mutable std::mutex mu_;
  std::optional<std::array<std::string, 4>> biz_error_;
  std::optional<std::pair<int, std::string>> http_error_;
  bool bad_signature_ = false;
  std::chrono::milliseconds delay_{0};
  std::map<std::string, std::string> raw_members_;
  std::optional<std::string> raw_body_;
  std::map<std::string, GatewayTrade> trades_;
  bool track_created_ = false;
  // Refunds by out_request_no: the trade and the amount (yuan text), and what
  // each trade had refunded in fen.
  std::map<std::string, std::pair<std::string, std::string>> refunds_;
  std::map<std::string, int64_t> refunded_fen_;
  bool refunds_pending_ = false;
  std::vector<Received> received_;
  StatementBook statements_;
  CashierAction cashier_action_;

  std::unique_ptr<GatewayHttp> http_;  // last: stopped before the state above goes
};

}  // namespace paysvc::testing
