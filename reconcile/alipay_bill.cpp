#include "reconcile/alipay_bill.hpp"

#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "reconcile/handles.hpp"
#include "utils/utf8.hpp"

namespace paysvc::reconcile {
namespace {

constexpr size_t kChunk = 64 * 1024;

utils::Error BillError(std::string_view why) { return utils::Error{"alipay bill: " + std::string(why)}; }

struct Columns {
  size_t trade_no, out_trade_no, kind, subject, finished, amount, received, refund_no, fee;
};

// "#交易合计：12笔，..." -> 12; -1 when the text after the label is no count.
int64_t CountAfter(std::string_view line, std::string_view label) {
  line.remove_prefix(label.size());
  int64_t n = 0;
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') n = n * 10 + (line[digits++] - '0');
  return digits == 0 ? -1 : n;
}

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    unsigned cp = 0;
    const size_t n = utils::Utf8Sequence(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Appends the UTF-8 of whole GBK characters; false on bytes that are not GBK.
bool Convert(const Iconv& cd, std::string_view gbk, std::string& out) {
  char* src = const_cast<char*>(gbk.data());
  size_t src_left = gbk.size();
  size_t used = out.size();
  out.resize(used + gbk.size() * 2 + 16);  // a two-byte character is at most four bytes of UTF-8
  char* dst = out.data() + used;
  size_t dst_left = out.size() - used;
  const bool ok = iconv(cd.get(), &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1);
  out.resize(out.size() - dst_left);
  return ok && src_left == 0;
}

// GBK text to UTF-8; fails on bytes that are not GBK. GBK's single bytes
// are ASCII, and most of a statement is: runs of them are copied, and only
// the two-byte characters (whose second byte may look like ASCII) go
// through iconv, which costs more per byte than the rest of the reading.
utils::Result<std::string> GbkToUtf8(const Iconv& cd, std::string_view piece, std::string& carry, bool last) {
  std::string in = std::move(carry);
  carry.clear();
  in.append(piece);
  std::string out;
  out.reserve(in.size() + in.size() / 4 + 16);
  auto high = [&](size_t i) { return static_cast<unsigned char>(in[i]) >= 0x80; };
  size_t i = 0;
  while (i < in.size()) {
    size_t j = i;
    while (j < in.size() && !high(j)) ++j;
    out.append(in, i, j - i);
    if (j == in.size()) break;
    size_t k = j;
    while (k + 1 < in.size() && high(k)) k += 2;
    if (k + 1 == in.size() && high(k)) {
      // A character cut by the end of the piece: its first byte waits for the next.
      if (last) return std::unexpected(BillError("text that is not GBK"));
      carry.assign(1, in[k]);
      if (!Convert(cd, std::string_view(in).substr(j, k - j), out)) {
        return std::unexpected(BillError("text that is not GBK"));
      }
      break;
    }
    if (!Convert(cd, std::string_view(in).substr(j, k - j), out)) {
      return std::unexpected(BillError("text that is not GBK"));
    }
    i = k;
  }
  return out;
}

}  // namespace

struct AlipayDetailReader::Impl {
  enum class Part { kAbove, kRows, kBelow };

  RowSink sink;
  Iconv cd{"UTF-8", "GBK"};
  std::string carry;
  LineSplitter lines;
  Part part = Part::kAbove;
  Columns cols{};
  size_t width = 0;
  std::vector<std::string> fields;
  StatementRow row;
  AlipayBillSummary summary;
  bool failed = false;

  utils::Result<void> Header() {
    std::map<std::string, size_t, std::less<>> at;
    for (size_t i = 0; i < fields.size(); ++i) at.emplace(Trim(fields[i]), i);
    for (auto [name, out] : std::initializer_list<std::pair<std::string_view, size_t*>>{
             {"支付宝交易号", &cols.trade_no},
             {"商户订单号", &cols.out_trade_no},
             {"业务类型", &cols.kind},
             {"商品名称", &cols.subject},
             {"完成时间", &cols.finished},
             {"订单金额（元）", &cols.amount},
             {"商家实收（元）", &cols.received},
             {"退款批次号/请求号", &cols.refund_no},
             {"服务费（元）", &cols.fee}}) {
      auto it = at.find(name);
      if (it == at.end()) return std::unexpected(BillError("the header has no column " + std::string(name)));
      *out = it->second;
    }
    width = fields.size();
    part = Part::kRows;
    return utils::Ok();
  }

  utils::Result<void> Row() {
    if (fields.size() != width) {
      return std::unexpected(BillError("a row of " + std::to_string(fields.size()) + " fields under a header of " +
                                       std::to_string(width)));
    }
    auto field = [&](size_t i) { return Trim(fields[i]); };
    auto money = [&](size_t i, bool fraction) -> utils::Result<int64_t> {
      auto fen = YuanToFen(field(i), fraction);
      if (!fen) return std::unexpected(BillError(fen.error().text));
      return *fen;
    };
    const std::string_view kind = field(cols.kind);
    if (kind != "交易" && kind != "退款") {
      return std::unexpected(BillError("a row of the unknown kind \"" + std::string(kind) + "\""));
    }
    const bool refund = kind == "退款";
    row.TradeNo = field(cols.trade_no);
    row.OutTradeNo = field(cols.out_trade_no);
    row.Kind = refund ? RowKind::kRefund : RowKind::kPayment;
    row.State = "SUCCESS";
    row.Subject = field(cols.subject);
    row.OutRefundNo = refund ? std::string(field(cols.refund_no)) : std::string();
    row.RefundNo.clear();
    auto amount = money(cols.amount, false);
    if (!amount) return std::unexpected(amount.error());
    row.AmountFen = *amount;
    row.RefundFen = 0;
    if (refund) {
      auto received = money(cols.received, false);
      if (!received) return std::unexpected(received.error());
      row.RefundFen = -*received;
    }
    auto fee = money(cols.fee, true);
    if (!fee) return std::unexpected(fee.error());
    row.FeeFen = -*fee;
    auto t = ShanghaiSeconds(field(cols.finished));
    if (!t) return std::unexpected(BillError(t.error().text));
    row.Time = *t;
    if (row.OutTradeNo.empty()) return std::unexpected(BillError("a row without a merchant trade number"));
    summary.Counted.Add(row);
    return sink(row);
  }

  utils::Result<void> Line(std::string_view line) {
    if (part == Part::kAbove && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    if (line.starts_with('#')) {
      if (part == Part::kRows) part = Part::kBelow;
      constexpr std::string_view kTrades = "#交易合计：", kRefunds = "#退款合计：";
      if (line.starts_with(kTrades)) summary.TradeCount = CountAfter(line, kTrades);
      if (line.starts_with(kRefunds)) summary.RefundCount = CountAfter(line, kRefunds);
      return utils::Ok();
    }
    if (Trim(line).empty()) return utils::Ok();
    switch (part) {
      case Part::kAbove:
        SplitCsv(line, fields);
        return Header();
      case Part::kRows:
        SplitCsv(line, fields);
        return Row();
      case Part::kBelow:
        return std::unexpected(BillError("a row below the totals"));
    }
    return utils::Ok();
  }

  utils::Result<void> Text(std::string_view gbk, bool last) {
    if (!cd.ok()) return std::unexpected(BillError("iconv_open GBK failed"));
    auto utf8 = GbkToUtf8(cd, gbk, carry, last);
    if (!utf8) return std::unexpected(utf8.error());
    return lines.Feed(*utf8, [this](std::string_view l) { return Line(l); });
  }
};

AlipayDetailReader::AlipayDetailReader(RowSink sink) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
}

AlipayDetailReader::~AlipayDetailReader() = default;

utils::Result<void> AlipayDetailReader::Feed(std::string_view gbk) {
  if (impl_->failed) return std::unexpected(BillError("read after an error"));
  auto r = impl_->Text(gbk, false);
  if (!r) impl_->failed = true;
  return r;
}

utils::Result<AlipayBillSummary> AlipayDetailReader::Finish() {
  Impl& m = *impl_;
  if (m.failed) return std::unexpected(BillError("read after an error"));
  m.failed = true;  // one Finish
  if (auto r = m.Text({}, true); !r) return std::unexpected(r.error());
  if (auto r = m.lines.Finish([&m](std::string_view l) { return m.Line(l); }); !r) return std::unexpected(r.error());
  if (m.part == Impl::Part::kAbove) return std::unexpected(BillError("the detail file has no column header"));
  if (m.summary.TradeCount >= 0 && m.summary.TradeCount != m.summary.Counted.Payments) {
    return std::unexpected(BillError("the totals count " + std::to_string(m.summary.TradeCount) + " trades, the rows " +
                                     std::to_string(m.summary.Counted.Payments)));
  }
  if (m.summary.RefundCount >= 0 && m.summary.RefundCount != m.summary.Counted.Refunds) {
    return std::unexpected(BillError("the totals count " + std::to_string(m.summary.RefundCount) +
                                     " refunds, the rows " + std::to_string(m.summary.Counted.Refunds)));
  }
  return m.summary;
}

utils::Result<AlipayBillSummary> ReadAlipayBill(std::string_view zip, const RowSink& sink) {
  zip_error_t error;
  zip_error_init(&error);
  ZipSourcePtr source(zip_source_buffer_create(zip.data(), zip.size(), 0, &error));
  if (!source) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(BillError("zip_source_buffer_create: " + why));
  }
  ZipPtr archive(zip_open_from_source(source.get(), ZIP_RDONLY, &error));
  if (!archive) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(BillError("not a zip file: " + why));
  }
  zip_error_fini(&error);
  source.release();  // the archive owns it now

  // Names are GBK unless the entry says UTF-8; raw bytes either way.
  Iconv cd("UTF-8", "GBK");
  if (!cd.ok()) return std::unexpected(BillError("iconv_open GBK failed"));
  std::optional<zip_uint64_t> detail;
  std::string detail_name;
  const zip_int64_t n = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    std::string name = raw;
    if (!IsUtf8(name)) {
      std::string carry;
      auto utf8 = GbkToUtf8(cd, name, carry, true);
      if (!utf8) continue;
      name = std::move(*utf8);
    }
    if (name.ends_with("业务明细.csv") && name.find("汇总") == std::string::npos) {
      if (detail) return std::unexpected(BillError("two detail files in the zip"));
      detail = static_cast<zip_uint64_t>(i);
      detail_name = std::move(name);
    }
  }
  if (!detail) return std::unexpected(BillError("no detail file (业务明细.csv) in the zip"));
  ZipFilePtr file(zip_fopen_index(archive.get(), *detail, 0));
  if (!file) return std::unexpected(BillError(std::string("zip_fopen_index: ") + zip_strerror(archive.get())));
  AlipayDetailReader reader(sink);
  std::vector<char> buf(kChunk);
  while (true) {
    const zip_int64_t got = zip_fread(file.get(), buf.data(), buf.size());
    if (got < 0) return std::unexpected(BillError(std::string("zip_fread: ") + zip_file_strerror(file.get())));
    if (got == 0) break;
    if (auto r = reader.Feed(std::string_view(buf.data(), static_cast<size_t>(got))); !r) return std::unexpected(r.error());
  }
  auto summary = reader.Finish();
  if (summary) summary->DetailName = std::move(detail_name);
  return summary;
}

}  // namespace paysvc::reconcile
