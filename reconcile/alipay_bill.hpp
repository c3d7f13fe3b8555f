// Alipay's trade statement (bill_type "trade"): a zip of GBK-encoded CSV
// files, of which the detail file ("<account>_<yyyymmdd>_业务明细.csv", not
// the "(汇总)" summary) holds the rows: "#" lines above, the column header,
// one line per trade (业务类型 交易) and per refund (退款), then "#" lines
// with the totals ("#交易合计：N笔，...", "#退款合计：N笔，..."). Fields come
// padded with tabs. Alipay writes the fee it takes (服务费) as a negative
// amount and a refund's money back to the buyer as a negative 商家实收.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "reconcile/statement.hpp"

namespace paysvc::reconcile {

struct AlipayBillSummary {
  RowTotals Counted;          // what the rows add up to
  int64_t TradeCount = -1;    // of "#交易合计"; -1 when the line is missing
  int64_t RefundCount = -1;   // of "#退款合计"
  std::string DetailName;     // the detail file's name in the zip, UTF-8
};

// The detail file's GBK text, fed as it arrives.
class AlipayDetailReader {
 public:
  explicit AlipayDetailReader(RowSink sink);
  ~AlipayDetailReader();
  AlipayDetailReader(const AlipayDetailReader&) = delete;
  AlipayDetailReader& operator=(const AlipayDetailReader&) = delete;

  utils::Result<void> Feed(std::string_view gbk);
  utils::Result<AlipayBillSummary> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The zip as downloaded: its detail file read in pieces, never inflated whole.
utils::Result<AlipayBillSummary> ReadAlipayBill(std::string_view zip, const RowSink& sink);

}  // namespace paysvc::reconcile
