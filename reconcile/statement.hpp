// A provider's daily statement as rows: what both providers' trade files say
// of each payment and refund, in fen, read as a stream so that memory does
// not grow with the file (rows go to a callback as they are read).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace paysvc::reconcile {

enum class RowKind { kPayment, kRefund };
std::string_view RowKindName(RowKind kind);  // "payment", "refund"

struct StatementRow {
  std::string OutTradeNo;  // the merchant's trade number: <project>_<order id>
  std::string TradeNo;     // the provider's
  RowKind Kind = RowKind::kPayment;
  // WeChat Pay: a payment's trade state (SUCCESS, REVOKED), a refund's refund
  // state (SUCCESS, PROCESSING, ...). Alipay lists finished rows only: SUCCESS.
  std::string State;
  int64_t AmountFen = 0;    // the order's amount
  int64_t RefundFen = 0;    // a refund's amount
  std::string OutRefundNo;  // a refund's number of the merchant (Alipay: the request number)
  std::string RefundNo;     // a refund's number at the provider (WeChat Pay only)
  int64_t FeeFen = 0;       // the fee charged; negative when a refund gives some back
  int64_t Time = 0;         // Unix seconds: a payment's completion, a refund's time
  std::string Subject;      // the goods' name, UTF-8
};

// What the rows of a file add up to, counted while reading.
struct RowTotals {
  int64_t Payments = 0;
  int64_t Refunds = 0;
  int64_t AmountFen = 0;  // of the payments
  int64_t RefundFen = 0;
  int64_t FeeFen = 0;
  void Add(const StatementRow& row);
};

using RowSink = std::function<utils::Result<void>(const StatementRow&)>;
using LineSink = std::function<utils::Result<void>(std::string_view)>;

// A decimal yuan text ("12.50", "-0.01", "0.00006") in fen. Amounts must
// not go below the fen; a fee may (WeChat Pay writes fees to five decimals)
// and is rounded to the nearest fen, halves away from zero.
utils::Result<int64_t> YuanToFen(std::string_view text, bool fraction_of_fen = false);

// "YYYY-MM-DD HH:MM:SS" in Shanghai time (UTC+8, no daylight saving) as Unix seconds.
utils::Result<int64_t> ShanghaiSeconds(std::string_view text);
// "YYYY-MM-DD" as the Unix seconds of its midnight in Shanghai.
utils::Result<int64_t> ShanghaiMidnight(std::string_view date);

// Bytes in, whole lines out (without "\r\n" or "\n"). A line longer than
// kMaxLine is refused: no statement line is that long, and an unbounded
// line would be an unbounded buffer.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  utils::Result<void> Feed(std::string_view bytes, const LineSink& line);
  // The last line when the file does not end with a newline.
  utils::Result<void> Finish(const LineSink& line);

 private:
  std::string partial_;
};

// One line of comma-separated fields into fields (reused between lines);
// a field in double quotes may hold commas and doubled quotes.
void SplitCsv(std::string_view line, std::vector<std::string>& fields);

// Spaces and tabs off both ends (Alipay pads its fields with tabs).
std::string_view Trim(std::string_view s);

}  // namespace paysvc::reconcile
