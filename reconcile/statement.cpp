/*
 * Turns the text of a trade file into values: bytes into lines, lines into fields, and fields into
 * fen and Unix seconds. LineSplitter keeps an unfinished line between Feed calls, so the input may
 * be cut anywhere, and Finish must follow the last Feed to deliver a line without a newline. Apart
 * from that buffer the helpers hold no state; malformed amounts, dates and times come back as
 * errors quoting the text.
 */
#include "reconcile/statement.hpp"

#include <charconv>
#include <chrono>

namespace paysvc::reconcile {

std::string_view RowKindName(RowKind kind) { return kind == RowKind::kRefund ? "refund" : "payment"; }

void RowTotals::Add(const StatementRow& row) {
  if (row.Kind == RowKind::kRefund) {
    ++Refunds;
    RefundFen += row.RefundFen;
  } else {
    ++Payments;
    AmountFen += row.AmountFen;
  }
  FeeFen += row.FeeFen;
}

utils::Result<int64_t> YuanToFen(std::string_view text, bool fraction_of_fen) {
  auto bad = [&] { return utils::Fail("not an amount in yuan: \"" + std::string(text) + "\""); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // Fifteen digits at most keep the value times 100 well inside int64_t. A point needs digits on
  // both sides, so ".5" and "12." are refused.
  if (whole.empty() || whole.size() > 15 || (dot != std::string_view::npos && frac.empty())) return bad();
  for (char c : whole)
    if (c < '0' || c > '9') return bad();
  for (char c : frac)
    if (c < '0' || c > '9') return bad();
  int64_t fen = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), fen);
  fen *= 100;
  // The first two decimals are tens and units of fen: "12.5" gives 1200 + 50 = 1250. Zeros beyond
  // them pass in either mode, so "12.500" is 1250 too, while "12.505" fails unless fraction_of_fen
  // is set.
  for (size_t i = 0; i < frac.size(); ++i) {
    const int digit = frac[i] - '0';
    if (i < 2) {
      fen += digit * (i == 0 ? 10 : 1);
    } else if (!fraction_of_fen && digit != 0) {
      return bad();
    }
  }
  // Halves away from zero: the third decimal decides, the rest only when it is 5 or more anyway.
  if (fraction_of_fen && frac.size() > 2 && frac[2] >= '5') ++fen;
  // The sign goes on after rounding, so "-0.005" as a fee is rounded up to 1 and then becomes -1.
  return negative ? -fen : fen;
}

namespace {

bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

constexpr int64_t kShanghaiOffset = 8 * 3600;

}  // namespace

utils::Result<int64_t> ShanghaiMidnight(std::string_view date) {
  int y = 0, m = 0, d = 0;
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !Digits(date, 0, 4, y) || !Digits(date, 5, 2, m) ||
      !Digits(date, 8, 2, d)) {
    return utils::Fail("not a date YYYY-MM-DD: \"" + std::string(date) + "\"");
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // Well-formed digits may still name a day that does not exist, such as 2027-02-30.
  if (!ymd.ok()) return utils::Fail("not a date YYYY-MM-DD: \"" + std::string(date) + "\"");
  const auto days = std::chrono::sys_days(ymd).time_since_epoch();
  // Midnight in Shanghai comes eight hours before midnight UTC: 1970-01-02 gives 86400 - 28800 =
  // 57600.
  return std::chrono::duration_cast<std::chrono::seconds>(days).count() - kShanghaiOffset;
}

utils::Result<int64_t> ShanghaiSeconds(std::string_view text) {
  int h = 0, mi = 0, s = 0;
  // Second 60 is let through for a leap second and equals the first second of the next minute.
  if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':' || !Digits(text, 11, 2, h) ||
      !Digits(text, 14, 2, mi) || !Digits(text, 17, 2, s) || h > 23 || mi > 59 || s > 60) {
    return utils::Fail("not a time YYYY-MM-DD HH:MM:SS: \"" + std::string(text) + "\"");
  }
  auto midnight = ShanghaiMidnight(text.substr(0, 10));
  if (!midnight) return utils::Fail("not a time YYYY-MM-DD HH:MM:SS: \"" + std::string(text) + "\"");
  return *midnight + h * 3600 + mi * 60 + s;
}

utils::Result<void> LineSplitter::Feed(std::string_view bytes, const LineSink& line) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      if (partial_.size() + bytes.size() > kMaxLine) return utils::Fail("a statement line longer than 64 KiB");
      partial_.append(bytes);
      return utils::Ok();
    }
    std::string_view piece = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    utils::Result<void> r;
    // The view handed to line points into bytes or partial_ and holds only during the call, as
    // partial_ is cleared right after.
    if (partial_.empty()) {
      if (piece.ends_with('\r')) piece.remove_suffix(1);
      r = line(piece);
    } else {
      if (partial_.size() + piece.size() > kMaxLine) return utils::Fail("a statement line longer than 64 KiB");
      partial_.append(piece);
      // A "\r" that ended the chunk before is already in partial_, so it is dropped here even when
      // "\n" opened this chunk.
      if (partial_.ends_with('\r')) partial_.pop_back();
      r = line(partial_);
      partial_.clear();
    }
    if (!r) return r;
  }
  return utils::Ok();
}

utils::Result<void> LineSplitter::Finish(const LineSink& line) {
  if (partial_.empty()) return utils::Ok();
  std::string last = std::move(partial_);
  partial_.clear();
  if (last.ends_with('\r')) last.pop_back();
  return line(last);
}

void SplitCsv(std::string_view line, std::vector<std::string>& fields) {
  // The strings of the line before are refilled in place: their buffers
  // stay, so that a row of a million costs no allocation.
  size_t n = 0;
  auto next = [&]() -> std::string& {
    if (n == fields.size()) fields.emplace_back();
    std::string& f = fields[n++];
    f.clear();
    return f;
  };
  size_t i = 0;
  while (true) {
    std::string& f = next();
    // Quotes count only when one opens the field; elsewhere they are plain text. The line
    // "a,b"",c",d gives the fields a,b",c and d. A quote that is never closed takes the rest of
    // the line, commas included.
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (i < line.size()) {
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            f.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        f.push_back(line[i++]);
      }
      // Whatever follows the closing quote up to the comma belongs to the field too.
      const size_t comma = line.find(',', i);
      f.append(line.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
      if (comma == std::string_view::npos) break;
      i = comma + 1;
      continue;
    }
    const size_t comma = line.find(',', i);
    // The last field is added even when empty: "a," gives two fields and an empty line gives one.
    if (comma == std::string_view::npos) {
      f.assign(line.substr(i));
      break;
    }
    f.assign(line.substr(i, comma - i));
    i = comma + 1;
  }
  // Drops what a wider line before left behind, so that fields.size() is this line's count.
  fields.resize(n);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace paysvc::reconcile
