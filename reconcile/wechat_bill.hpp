// WeChat Pay's trade bill (bill_type ALL): a header line naming the columns,
// one line per payment and per refund, a summary header ("总交易单数,...")
// and one summary line; every field of the rows and of the summary carries a
// leading backtick. Columns are found by their names, not their places.
// Served gzip-compressed with tar_type=GZIP; the SHA1 the bill request
// answers is over the uncompressed text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "reconcile/statement.hpp"

namespace paysvc::reconcile {

struct WechatBillSummary {
  RowTotals Counted;          // what the rows add up to
  int64_t TradeCount = 0;     // 总交易单数 of the summary line
  int64_t SettledFen = 0;     // 应结订单总金额
  int64_t RefundFen = 0;      // 退款总金额
  int64_t FeeFen = 0;         // 手续费总金额
  std::string Sha1Hex;        // of the uncompressed text, lowercase
};

// Feed the file as it arrives; Finish after its last byte. Rows reach the
// sink as their lines complete; the first error ends the reading.
class WechatBillReader {
 public:
  WechatBillReader(RowSink sink, bool gzip);
  ~WechatBillReader();
  WechatBillReader(const WechatBillReader&) = delete;
  WechatBillReader& operator=(const WechatBillReader&) = delete;

  utils::Result<void> Feed(std::string_view bytes);
  utils::Result<WechatBillSummary> Finish();

 private:
  utils::Result<void> Inflate(std::string_view bytes, bool last);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole file at once (gzip or not).
utils::Result<WechatBillSummary> ReadWechatBill(std::string_view file, bool gzip, const RowSink& sink);

}  // namespace paysvc::reconcile
