// The daily statements the test gateways serve: the rows a test (or the
// sandbox) puts in, written in the providers' published formats. WeChat Pay:
// the ALL trade bill (UTF-8 CSV, every field behind a backtick, gzip with
// tar_type=GZIP) behind /v3/bill/tradebill and a signed download; Alipay: a
// zip of GBK CSV files (the detail file and its summary) behind
// alipay.data.dataservice.bill.downloadurl.query and a 30-second URL.
// A row left out, changed or added is a row not put in, put in with other
// values, or put in without a payment; faults make the bill "not ready" or
// answer a hash that does not fit the file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/gateways/gateway_http.hpp"

namespace paysvc::testing {

struct StatementLine {
  // WeChat Pay: the merchant id, or the sub-merchant's sub_mchid. Alipay:
  // empty for the application's own trades, else the sub-merchant's app_auth_token.
  std::string account;
  std::string date;  // YYYY-MM-DD, Shanghai
  bool refund = false;
  std::string out_trade_no;
  std::string trade_no;
  int64_t amount_fen = 0;
  int64_t refund_fen = 0;     // a refund's
  std::string out_refund_no;  // a refund's
  std::string refund_no;      // a refund's at the provider (WeChat Pay)
  int64_t fee_fen = 0;        // the fee charged (negative: given back with a refund)
  std::string time;           // "YYYY-MM-DD HH:MM:SS"; empty: noon of date
  std::string subject = "测试商品";
  std::string state = "SUCCESS";  // WeChat Pay: a payment's trade state, a refund's refund state
};

// What a gateway answers: status and body.
struct StatementAnswer {
  int status = 200;
  std::string body;
};

class StatementBook {
 public:
  enum class Fault {
    kNone,
    kNotReady,   // every day's statement is not made yet
    kWrongHash,  // WeChat Pay answers a hash_value of other bytes
  };

  void Add(StatementLine line);
  // Takes out the rows of a trade (payments and refunds); how many there were.
  size_t Remove(const std::string& out_trade_no);
  void Clear();
  void SetFault(Fault fault);
  // The next n statement queries answer that the provider is busy, as it
  // does under load: Alipay 20000 isp.unknow-error, WeChat Pay 500 SYSTEM_ERROR.
  void SetBusy(int n);
  // Whether this query is answered busy (one of the n taken).
  bool TakeBusy();
  // Rows made when a file is served, before those put in (the sandbox's:
  // the payments and refunds it holds); called without the book's lock.
  using Source = std::function<std::vector<StatementLine>(const std::string& account, const std::string& date)>;
  void SetSource(Source source);
  // Today's statement served before the day ends (the sandbox: the payments
  // just made can be reconciled at once); otherwise today is not billed yet.
  void ServeToday(bool on);
  // Bill files served so far.
  size_t Downloads() const;

  // The files themselves.
  std::string WechatBill(const std::string& account, const std::string& date) const;
  std::string AlipayDetailGbk(const std::string& account, const std::string& date) const;
  std::string AlipayZip(const std::string& account, const std::string& date) const;

  // WeChat Pay's GET /v3/bill/tradebill and GET /v3/billdownload/file (the
  // request's signature checked by the gateway); none for other paths.
  std::optional<StatementAnswer> ServeWechat(const GatewayRequest& req, const std::string& mch_id, bool tls);
  // Alipay's downloadurl query: the URL member, or the refusal's
  // sub_code and sub_msg in second.
  std::pair<std::string, std::pair<std::string, std::string>> AlipayUrl(const GatewayRequest& req,
                                                                        const std::string& app_auth_token,
                                                                        const std::string& bill_type,
                                                                        const std::string& bill_date);
  static constexpr std::string_view kAlipayDownloadPath = "/downloadBillFile.resource";
  // GET of that URL: the zip, or 404 once the URL is no longer valid.
  StatementAnswer ServeAlipayDownload(const GatewayRequest& req);

 private:
  std::vector<StatementLine> Lines(const std::string& account, const std::string& date) const;
  bool Billed(const std::string& date) const;  // under mu_
  // A download token for (account, date), valid 30 s.
  std::string Issue(const std::string& account, const std::string& date);

  struct Ticket {
    std::string account;
    std::string date;
    std::chrono::steady_clock::time_point until;
  };

  mutable std::mutex mu_;
  std::vector<StatementLine> lines_;
  Fault fault_ = Fault::kNone;
  int busy_ = 0;
  Source source_;
  bool today_ = false;
  std::map<std::string, Ticket> tickets_;
  size_t downloads_ = 0;
};

}  // namespace paysvc::testing
