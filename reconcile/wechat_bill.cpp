/*
 * Reads a WeChat Pay trade bill as a stream, passing each payment or refund to a sink and
 * returning the bill's own totals beside those counted from its rows. Feed inflates the bytes if
 * they are gzip, then Text adds them to a SHA-1 and cuts them into lines, which Line treats as
 * header, row or summary by the part reached. Finish must come last: it drains what is pending,
 * checks that the summary was read and completes the digest. After an error the reader refuses
 * further use.
 */
#include "reconcile/wechat_bill.hpp"

#include <openssl/evp.h>

#include <array>
#include <map>
#include <optional>

#include "pay/crypto.hpp"
#include "pay/openssl_handles.hpp"
#include "reconcile/handles.hpp"

namespace paysvc::reconcile {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kSummaryHeader = "总交易单数";

utils::Error BillError(std::string_view why) { return utils::Error{"wechat pay bill: " + std::string(why)}; }

// The columns a row is read from, by their names in the header.
struct Columns {
  size_t time, trade_no, out_trade_no, trade_state, amount, refund_no, out_refund_no, refund, refund_state, subject,
      fee;
};

}  // namespace

struct WechatBillReader::Impl {
  enum class Part { kHeader, kRows, kSummary, kDone };

  RowSink sink;
  std::optional<Inflater> inflater;
  pay::EvpMdCtxPtr sha1{EVP_MD_CTX_new()};
  LineSplitter lines;
  // Moves one way only, from header to rows to summary to done; Line picks the parser by it.
  Part part = Part::kHeader;
  Columns cols{};
  size_t width = 0;
  std::vector<std::string> fields;
  // Refilled for each line, so a sink must copy what it wants to keep after its call.
  StatementRow row;
  WechatBillSummary summary;
  bool failed = false;
  bool ended = false;  // the gzip stream's end seen

  utils::Result<void> Header(std::string_view line) {
    if (line.starts_with(kBom)) line.remove_prefix(kBom.size());
    SplitCsv(line, fields);
    std::map<std::string, size_t, std::less<>> at;
    // Columns are found by name, so their order may change and unknown ones may be added. If a
    // name occurs twice, emplace keeps the first index.
    for (size_t i = 0; i < fields.size(); ++i) at.emplace(Trim(fields[i]), i);
    auto col = [&](std::string_view name, size_t& out) -> utils::Result<void> {
      auto it = at.find(name);
      if (it == at.end()) return std::unexpected(BillError("the header has no column " + std::string(name)));
      out = it->second;
      return utils::Ok();
    };
    for (auto [name, out] : std::initializer_list<std::pair<std::string_view, size_t*>>{
             {"交易时间", &cols.time},
             {"微信订单号", &cols.trade_no},
             {"商户订单号", &cols.out_trade_no},
             {"交易状态", &cols.trade_state},
             {"订单金额", &cols.amount},
             {"微信退款单号", &cols.refund_no},
             {"商户退款单号", &cols.out_refund_no},
             {"申请退款金额", &cols.refund},
             {"退款状态", &cols.refund_state},
             {"商品名称", &cols.subject},
             {"手续费", &cols.fee}}) {
      if (auto r = col(name, *out); !r) return r;
    }
    width = fields.size();
    part = Part::kRows;
    return utils::Ok();
  }

  // Every field's leading backtick off; a field without one is not the provider's.
  utils::Result<void> Unquote() {
    for (auto& f : fields) {
      if (!f.starts_with('`')) return std::unexpected(BillError("a field without its leading backtick"));
      f.erase(0, 1);
    }
    return utils::Ok();
  }

  utils::Result<void> Row() {
    // The column indexes were taken from a header of this width; the test keeps them in range for
    // every access below.
    if (fields.size() != width) {
      return std::unexpected(BillError("a row of " + std::to_string(fields.size()) + " fields under a header of " +
                                       std::to_string(width)));
    }
    if (auto r = Unquote(); !r) return r;
    auto money = [&](size_t i, bool fraction, int64_t& out) -> utils::Result<void> {
      auto fen = YuanToFen(fields[i], fraction);
      if (!fen) return std::unexpected(BillError(fen.error().text));
      out = *fen;
      return utils::Ok();
    };
    const bool refund = fields[cols.trade_state] == "REFUND";
    row.OutTradeNo = fields[cols.out_trade_no];
    row.TradeNo = fields[cols.trade_no];
    row.Kind = refund ? RowKind::kRefund : RowKind::kPayment;
    row.State = refund ? fields[cols.refund_state] : fields[cols.trade_state];
    row.OutRefundNo = refund ? fields[cols.out_refund_no] : std::string();
    row.RefundNo = refund ? fields[cols.refund_no] : std::string();
    row.Subject = fields[cols.subject];
    // row still holds the line before, so a payment must reset what only a refund sets.
    row.RefundFen = 0;
    if (auto r = money(cols.amount, false, row.AmountFen); !r) return r;
    if (refund) {
      if (auto r = money(cols.refund, false, row.RefundFen); !r) return r;
    }
    // Only the fee may go below the fen: "0.00600" is rounded to 1 fen, while such an amount is an
    // error.
    if (auto r = money(cols.fee, true, row.FeeFen); !r) return r;
    auto t = ShanghaiSeconds(fields[cols.time]);
    if (!t) return std::unexpected(BillError(t.error().text));
    row.Time = *t;
    if (row.OutTradeNo.empty()) return std::unexpected(BillError("a row without a merchant trade number"));
    // Counted before the sink is called, so the totals include a row the sink refuses; that
    // refusal fails the whole reading anyway.
    summary.Counted.Add(row);
    return sink(row);
  }

  utils::Result<void> Summary() {
    // Index 4 is the highest one read below; field 3 is passed over.
    if (fields.size() < 5) return std::unexpected(BillError("a summary line of " + std::to_string(fields.size()) + " fields"));
    if (auto r = Unquote(); !r) return r;
    // The count is parsed as if it were yuan, which checks the digits as well: "3" gives 300 and
    // so 3, while "3.5" gives 350 and is refused for its remainder.
    auto count = YuanToFen(fields[0]);
    if (!count || *count % 100 != 0) return std::unexpected(BillError("a trade count that is no number"));
    summary.TradeCount = *count / 100;
    for (auto [i, out] : {std::pair{1, &summary.SettledFen}, {2, &summary.RefundFen}, {4, &summary.FeeFen}}) {
      auto fen = YuanToFen(fields[static_cast<size_t>(i)], i == 4);
      if (!fen) return std::unexpected(BillError(fen.error().text));
      *out = *fen;
    }
    part = Part::kDone;
    return utils::Ok();
  }

  utils::Result<void> Line(std::string_view line) {
    switch (part) {
      case Part::kHeader:
        return Header(line);
      case Part::kRows:
        // Tested before the line is split as a row. The two cannot be confused, since a valid row
        // begins with a backtick.
        if (line.starts_with(kSummaryHeader)) {
          part = Part::kSummary;
          return utils::Ok();
        }
        if (line.empty()) return utils::Ok();
        SplitCsv(line, fields);
        return Row();
      case Part::kSummary:
        SplitCsv(line, fields);
        return Summary();
      case Part::kDone:
        if (Trim(line).empty()) return utils::Ok();
        return std::unexpected(BillError("text after the summary line"));
    }
    return utils::Ok();
  }

  utils::Result<void> Text(std::string_view text) {
    // The digest covers the text after inflating, byte for byte, with its byte order mark and line
    // ends.
    EVP_DigestUpdate(sha1.get(), text.data(), text.size());
    return lines.Feed(text, [this](std::string_view l) { return Line(l); });
  }
};

WechatBillReader::WechatBillReader(RowSink sink, bool gzip) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer. For plain text the
  // inflater stays empty, which is how Feed and Finish tell the two apart.
  if (gzip) impl_->inflater.emplace(16 + MAX_WBITS);
  EVP_DigestInit_ex(impl_->sha1.get(), EVP_sha1(), nullptr);
}

WechatBillReader::~WechatBillReader() = default;

utils::Result<void> WechatBillReader::Feed(std::string_view bytes) {
  Impl& m = *impl_;
  if (m.failed) return std::unexpected(BillError("read after an error"));
  auto r = m.inflater ? Inflate(bytes, false) : m.Text(bytes);
  // An error can leave a line or the inflater half way, so nothing may be read after it.
  if (!r) m.failed = true;
  return r;
}

utils::Result<void> WechatBillReader::Inflate(std::string_view bytes, bool last) {
  Impl& m = *impl_;
  if (!m.inflater->ok()) return std::unexpected(BillError("inflateInit2 failed"));
  if (m.ended) {
    if (bytes.empty()) return utils::Ok();
    return std::unexpected(BillError("bytes after the end of the gzip stream"));
  }
  z_stream* z = m.inflater->get();
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z->avail_in = static_cast<uInt>(bytes.size());
  std::array<char, kChunk> out;
  // One chunk of input can inflate to many times its size, so the output goes through a fixed
  // buffer. A full buffer may mean that more output is waiting, hence another turn even when the
  // input is used up.
  do {
    z->next_out = reinterpret_cast<Bytef*>(out.data());
    z->avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(z, last ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR only says that this call could make no progress or, under Z_FINISH, could not
    // finish; it does not mean corrupt data.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return std::unexpected(BillError(std::string("inflate: ") + (z->msg ? z->msg : "corrupt data")));
    }
    // Passed on before the end of the stream is looked at, because the call that returns
    // Z_STREAM_END may also have produced text.
    if (auto r = m.Text(std::string_view(out.data(), out.size() - z->avail_out)); !r) return r;
    if (rc == Z_STREAM_END) {
      m.ended = true;
      if (z->avail_in > 0) return std::unexpected(BillError("bytes after the end of the gzip stream"));
      return utils::Ok();
    }
    if (rc == Z_BUF_ERROR && z->avail_out != 0) break;  // no progress possible until more input
  } while (z->avail_in > 0 || z->avail_out == 0);
  // Without Z_STREAM_END the gzip trailer was not verified, so a truncated download fails even if
  // its text looks whole.
  if (last) return std::unexpected(BillError("the gzip stream ends early"));
  return utils::Ok();
}

utils::Result<WechatBillSummary> WechatBillReader::Finish() {
  Impl& m = *impl_;
  if (m.failed) return std::unexpected(BillError("read after an error"));
  // The digest can be completed only once, so a second Finish, or a Feed after this one, gets an
  // error.
  m.failed = true;  // one Finish
  if (m.inflater) {
    // Comes before the splitter's Finish, since inflating may still release text that belongs to
    // the last line.
    if (auto r = Inflate({}, true); !r) return std::unexpected(r.error());
  }
  if (auto r = m.lines.Finish([&m](std::string_view l) { return m.Line(l); }); !r) return std::unexpected(r.error());
  // A plain file cut off after some row would otherwise look like a day with fewer trades.
  if (m.part != Impl::Part::kDone) return std::unexpected(BillError("the file ends before its summary line"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(m.sha1.get(), digest, &len);
  m.summary.Sha1Hex = pay::HexLower(std::string_view(reinterpret_cast<char*>(digest), len));
  return m.summary;
}

utils::Result<WechatBillSummary> ReadWechatBill(std::string_view file, bool gzip, const RowSink& sink) {
  WechatBillReader reader(sink, gzip);
  // substr shortens the last chunk by itself. An empty file skips the loop and is refused by
  // Finish.
  for (size_t at = 0; at < file.size(); at += kChunk) {
    if (auto r = reader.Feed(file.substr(at, kChunk)); !r) return std::unexpected(r.error());
  }
  return reader.Finish();
}

}  // namespace paysvc::reconcile
