/*
 * Runs small Alipay and WeChat Pay bills through their readers and checks the rows, totals and
 * refusals that come out. A bill is built or read into memory, packed by Zip or Gzip where the
 * format needs it, and handed to a one-call function or to a reader that takes Feed calls and then
 * Finish. Parsed rows leave through the sink made by Into, and the closing figures come back as a
 * summary. The refusal tests damage a copy of a good bill in one place and look for a fragment of
 * the error text, so rewording an error can break them. The last test covers the amount and time
 * conversions by themselves.
 */
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "pay/crypto.hpp"
#include "reconcile/alipay_bill.hpp"
#include "reconcile/wechat_bill.hpp"

namespace paysvc::reconcile {
namespace {

// Opened in binary so that the GBK bytes and CRLF line ends arrive unchanged. A file that cannot
// be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Gzip(std::string_view text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
  // ones.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can reach
  // Z_STREAM_END without a loop to grow the buffer. It needs the initialised stream, hence its
  // place after deflateInit2.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case; without this cut, zero bytes would trail the gzip
  // stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A zip in memory holding these files (names as raw bytes).
std::string Zip(const std::vector<std::pair<std::string, std::string>>& files) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  // zip_close drops the archive's reference to the source. This extra one keeps the buffer alive
  // so that the finished bytes can be read back, and the zip_source_free below releases it.
  zip_source_keep(buf);
  zip_t* z = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, data] : files) {
    // The last argument 0 means libzip does not free the data. It reads the bytes only when
    // zip_close writes the archive, so the strings in files must live until then.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_RAW), 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  EXPECT_EQ(zip_source_open(buf), 0);
  // The position at the end is the archive's size; the second seek goes back to the start for the
  // read.
  zip_source_seek(buf, 0, SEEK_END);
  const auto size = zip_source_tell(buf);
  zip_source_seek(buf, 0, SEEK_SET);
  std::string out(static_cast<size_t>(size), '\0');
  EXPECT_EQ(zip_source_read(buf, out.data(), out.size()), size);
  zip_source_close(buf);
  zip_source_free(buf);
  zip_error_fini(&err);
  return out;
}

// Gives the expected digest independently of the reader, in lower-case hex as the summaries carry
// it.
std::string Sha1Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
  return pay::HexLower(std::string_view(reinterpret_cast<char*>(md), len));
}

// Makes a sink that appends each row to the caller's vector. It holds a reference, so the vector
// must outlive the reader using the sink, and since it answers Ok every time, it is not what stops
// a read.
RowSink Into(std::vector<StatementRow>& rows) {
  return [&rows](const StatementRow& r) -> utils::Result<void> {
    rows.push_back(r);
    return utils::Ok();
  };
}

// Loaded before the tests run and shared by them; tests that damage it work on a copy.
// RECONCILE_TEST_DATA has to be a string literal, because it is joined to the file name at compile
// time.
const std::string kDetailGbk = ReadFile(RECONCILE_TEST_DATA "/alipay_detail_gbk.csv");
// "20880000000000010156_20270102_业务明细.csv" and its "(汇总)" sibling, in GBK.
const std::string kDetailName = "20880000000000010156_20270102_\xD2\xB5\xCE\xF1\xC3\xF7\xCF\xB8.csv";
const std::string kSummaryName = "20880000000000010156_20270102_\xD2\xB5\xCE\xF1\xC3\xF7\xCF\xB8(\xBB\xE3\xD7\xDC).csv";

TEST(AlipayBill, ReadsTheGbkDetailFileOfTheZip) {
  // The fixture is GBK: the goods name of the second row as its bytes.
  ASSERT_NE(kDetailGbk.find("\xD5\xE4\xD6\xE9\xC4\xCC\xB2\xE8\xA3\xA8\xB4\xF3\xB1\xAD\xA3\xA9\xA1\xA4\xBB\xE1\xD4\xB1\xBC\xDB"),
            std::string::npos);
  // The summary file goes in first, so a reader that simply took the first entry would fail here.
  const std::string zip = Zip({{kSummaryName, "#not the detail\r\n"}, {kDetailName, kDetailGbk}});
  std::vector<StatementRow> rows;
  auto summary = ReadAlipayBill(zip, Into(rows));
  ASSERT_TRUE(summary) << summary.error().text;
  // The entry name was stored in GBK and comes back in UTF-8.
  EXPECT_EQ(summary->DetailName, "20880000000000010156_20270102_业务明细.csv");
  ASSERT_EQ(rows.size(), 3u);

  EXPECT_EQ(rows[0].OutTradeNo, "mall_6587a1f0c2b3d4e5f6a7b8c9");
  EXPECT_EQ(rows[0].TradeNo, "2027010222001400000000000001");
  EXPECT_EQ(rows[0].Kind, RowKind::kPayment);
  EXPECT_EQ(rows[0].State, "SUCCESS");
  EXPECT_EQ(rows[0].Subject, "测试商品");
  EXPECT_EQ(rows[0].AmountFen, 1250);
  EXPECT_EQ(rows[0].FeeFen, 8);
  EXPECT_EQ(rows[0].Time, *ShanghaiSeconds("2027-01-02 10:00:05"));

  EXPECT_EQ(rows[1].Subject, "珍珠奶茶（大杯）·会员价");
  EXPECT_EQ(rows[1].AmountFen, 1);
  // One second before the next midnight: 1798819200 + 86399.
  EXPECT_EQ(rows[1].Time, 1798905599);  // 2027-01-02 23:59:59 +08:00

  EXPECT_EQ(rows[2].Kind, RowKind::kRefund);
  EXPECT_EQ(rows[2].OutTradeNo, "mall_6587a1f0c2b3d4e5f6a7b8c9");
  EXPECT_EQ(rows[2].OutRefundNo, "6587a1f0c2b3d4e5f6a7b8cb");
  EXPECT_EQ(rows[2].AmountFen, 1250);
  // A refund row carries both figures: AmountFen is the 12.50 yuan of the payment, RefundFen the
  // 5.00 given back.
  EXPECT_EQ(rows[2].RefundFen, 500);
  // The fee of a refund is negative, as it is handed back.
  EXPECT_EQ(rows[2].FeeFen, -3);

  EXPECT_EQ(summary->TradeCount, 2);
  EXPECT_EQ(summary->RefundCount, 1);
  // 1250 + 1 from the two payments. The refund row's own AmountFen of 1250 is left out, or the sum
  // would be 2501.
  EXPECT_EQ(summary->Counted.AmountFen, 1251);
  EXPECT_EQ(summary->Counted.RefundFen, 500);
}

TEST(AlipayBill, ADetailFileFedAByteAtATimeReadsTheSame) {
  // Every GBK character is cut in two by some piece's end.
  std::vector<StatementRow> whole, bytewise;
  // One reader gets the file whole and the other in single bytes, so the first serves as the
  // reference for the second.
  AlipayDetailReader a(Into(whole)), b(Into(bytewise));
  ASSERT_TRUE(a.Feed(kDetailGbk));
  for (char c : kDetailGbk) ASSERT_TRUE(b.Feed(std::string_view(&c, 1)));
  ASSERT_TRUE(a.Finish());
  ASSERT_TRUE(b.Finish());
  ASSERT_EQ(bytewise.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(bytewise[i].Subject, whole[i].Subject);
    EXPECT_EQ(bytewise[i].AmountFen, whole[i].AmountFen);
  }
}

TEST(AlipayBill, RefusesWhatIsNotAStatement) {
  // Everything before the first trade number. A broken row appended to it is then met as the first
  // data row.
  const std::string header_line = kDetailGbk.substr(0, kDetailGbk.find("2027010222"));
  struct Case {
    const char* what;
    std::string zip;
    // A fragment of the expected error text, not the whole message.
    const char* error;
  } cases[] = {
      {"not a zip", "PK\x03\x04garbage", "not a zip file"},
      {"no detail file", Zip({{kSummaryName, "#\r\n"}}), "no detail file"},
      {"not GBK", Zip({{kDetailName, header_line + "\xFF\xFF,x\r\n"}}), "not GBK"},
      {"a count the rows do not reach", Zip({{kDetailName, [&] {
                                                 // Cuts the second payment from its trade number
                                                 // through its newline, while the count stated
                                                 // elsewhere in the file stays as it was.
                                                 std::string s = kDetailGbk;
                                                 const size_t at = s.find("2027010222001400000000000002");
                                                 s.erase(at, s.find('\n', at) + 1 - at);
                                                 return s;
                                               }()}}),
       "trades, the rows"},
      {"an amount below the fen",
       Zip({{kDetailName, [&] {
               std::string s = kDetailGbk;
               // Only the first of the two amounts changes, to 12.505 yuan. That is 1250.5 fen,
               // which has no whole number of fen. Searching for both amounts with the tab between
               // them pins down the place.
               s.replace(s.find("12.50\t,12.50"), 5, "12.505");
               return s;
             }()}}),
       "not an amount"},
  };
  for (const auto& c : cases) {
    std::vector<StatementRow> rows;
    auto r = ReadAlipayBill(c.zip, Into(rows));
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.what << ": " << r.error().text;
  }
}

// The ALL bill as WeChat Pay writes it: header, rows, summary header, summary.
const std::string kWechatBill =
    "交易时间,公众账号ID,商户号,特约商户号,设备号,微信订单号,商户订单号,用户标识,交易类型,交易状态,付款银行,货币种类,"
    "应结订单金额,代金券金额,微信退款单号,商户退款单号,退款金额,充值券退款金额,退款类型,退款状态,商品名称,商户数据包,"
    "手续费,费率,订单金额,申请退款金额,费率备注\r\n"
    "`2027-01-02 10:00:05,`wx2421b1c4370ec43b,`1900000001,`0,`,`4200000000202701020000000001,"
    "`mall_6587a1f0c2b3d4e5f6a7b8c9,`oUpF8uMuAJO_M2pxb1Q9zNjWeS6o,`NATIVE,`SUCCESS,`OTHERS,`CNY,`12.50,`0.00,`0,`0,"
    "`0.00,`0.00,`,`,`测试商品,`,`0.07500,`0.60%,`12.50,`0.00,`\r\n"
    "`2027-01-02 11:30:00,`wx2421b1c4370ec43b,`1900000001,`0,`,`4200000000202701020000000001,"
    "`mall_6587a1f0c2b3d4e5f6a7b8c9,`oUpF8uMuAJO_M2pxb1Q9zNjWeS6o,`NATIVE,`REFUND,`OTHERS,`CNY,`0.00,`0.00,"
    "`50300000000202701020000000001,`6587a1f0c2b3d4e5f6a7b8cb,`5.00,`0.00,`ORIGINAL,`SUCCESS,`测试商品,`,`-0.03000,"
    "`0.60%,`12.50,`5.00,`\r\n"
    "总交易单数,应结订单总金额,退款总金额,充值券退款总金额,手续费总金额,订单总金额,申请退款总金额\r\n"
    "`2,`12.50,`5.00,`0.00,`0.04500,`12.50,`5.00\r\n";

TEST(WechatBill, ReadsRowsAndSummaryPlainAndGzipped) {
  for (bool gzip : {false, true}) {
    std::vector<StatementRow> rows;
    // The plain and gzipped forms must give identical results, so both go through the same
    // expectations.
    auto summary = ReadWechatBill(gzip ? Gzip(kWechatBill) : kWechatBill, gzip, Into(rows));
    ASSERT_TRUE(summary) << summary.error().text;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].OutTradeNo, "mall_6587a1f0c2b3d4e5f6a7b8c9");
    EXPECT_EQ(rows[0].TradeNo, "4200000000202701020000000001");
    EXPECT_EQ(rows[0].Kind, RowKind::kPayment);
    EXPECT_EQ(rows[0].State, "SUCCESS");
    EXPECT_EQ(rows[0].AmountFen, 1250);
    EXPECT_EQ(rows[0].FeeFen, 8);  // 0.075 yuan, rounded half away from zero
    EXPECT_EQ(rows[0].Subject, "测试商品");
    EXPECT_EQ(rows[0].Time, *ShanghaiSeconds("2027-01-02 10:00:05"));
    EXPECT_EQ(rows[1].Kind, RowKind::kRefund);
    // The trade state column of this row says REFUND; State holds the refund's own state, from a
    // later column.
    EXPECT_EQ(rows[1].State, "SUCCESS");
    EXPECT_EQ(rows[1].OutRefundNo, "6587a1f0c2b3d4e5f6a7b8cb");
    EXPECT_EQ(rows[1].RefundNo, "50300000000202701020000000001");
    EXPECT_EQ(rows[1].RefundFen, 500);
    EXPECT_EQ(rows[1].FeeFen, -3);
    // This summary counts payments and refunds together: one of each makes 2. The Alipay summary
    // counts them apart.
    EXPECT_EQ(summary->TradeCount, 2);
    EXPECT_EQ(summary->SettledFen, 1250);
    EXPECT_EQ(summary->RefundFen, 500);
    // The digest is taken over the unpacked text, so it is the same for both passes.
    EXPECT_EQ(summary->Sha1Hex, Sha1Hex(kWechatBill));
  }
}

TEST(WechatBill, GzipFedInSmallPiecesReadsTheSame) {
  const std::string gz = Gzip(kWechatBill);
  std::vector<StatementRow> rows;
  WechatBillReader reader(Into(rows), true);
  // Seven bytes at a time splits the gzip header and the lines of the bill between calls. substr
  // shortens the last piece by itself.
  for (size_t at = 0; at < gz.size(); at += 7) ASSERT_TRUE(reader.Feed(std::string_view(gz).substr(at, 7)));
  auto summary = reader.Finish();
  ASSERT_TRUE(summary) << summary.error().text;
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(summary->Sha1Hex, Sha1Hex(kWechatBill));
}

TEST(WechatBill, RefusesWhatIsNotABill) {
  // Removes the first occurrence of a text. If the bill no longer contains it, erase throws, so a
  // stale case cannot pass unnoticed. Cutting four neighbouring fields takes three commas with
  // them, leaving that row 24 fields under a header of 27.
  auto without = [](std::string_view cut) {
    std::string s = kWechatBill;
    s.erase(s.find(cut), cut.size());
    return s;
  };
  // A gzip trailer is 8 bytes long, so dropping 9 also loses the last byte of the compressed data.
  const std::string gz = Gzip(kWechatBill);
  struct Case {
    const char* what;
    std::string file;
    bool gzip;
    const char* error;
  } cases[] = {
      {"no summary", kWechatBill.substr(0, kWechatBill.find("总交易单数")), false, "before its summary"},
      {"a row short of fields", without("`mall_6587a1f0c2b3d4e5f6a7b8c9,`oUpF8uMuAJO_M2pxb1Q9zNjWeS6o,`NATIVE,`SUCCESS") + "",
       false, "fields under a header"},
      {"no column of the merchant trade number", without("商户订单号,"), false, "no column 商户订单号"},
      {"a truncated gzip stream", gz.substr(0, gz.size() - 9), true, "ends early"},
      {"corrupt gzip", [&] {
         std::string s = gz;
         // The gzip header written here is 10 bytes, so starting at 12 leaves it intact and the
         // failure comes from the compressed data.
         for (size_t i = 12; i < 40; ++i) s[i] = static_cast<char>(s[i] ^ 0x5A);
         return s;
       }(),
       true, "inflate"},
  };
  for (const auto& c : cases) {
    std::vector<StatementRow> rows;
    auto r = ReadWechatBill(c.file, c.gzip, Into(rows));
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.what << ": " << r.error().text;
  }
  // A field that lost its backtick, the row keeping its width.
  std::string s = kWechatBill;
  // No comma is touched, so the field count still fits and the missing backtick itself has to be
  // noticed.
  s.replace(s.find("`NATIVE"), 7, "NATIVE");
  std::vector<StatementRow> rows;
  auto r = ReadWechatBill(s, false, Into(rows));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("backtick"), std::string::npos) << r.error().text;
}

// Plain amounts must be whole fen, while fees may have more decimals and are rounded half away
// from zero: 0.00500 yuan is 0.5 fen and gives 1, 0.00499 gives 0. An empty fen means the text
// must be refused.
TEST(StatementText, AmountsAndTimes) {
  struct Case {
    const char* text;
    bool fee;
    std::optional<int64_t> fen;
  } cases[] = {{"12.50", false, 1250}, {"0.01", false, 1},      {"-5.00", false, -500},  {"7", false, 700},
               {"12.505", false, {}},  {"0.00500", true, 1},    {"-0.00500", true, -1}, {"0.00499", true, 0},
               {"", false, {}},        {"1.", false, {}},       {"1e3", false, {}},     {"12.5", false, 1250}};
  for (const auto& c : cases) {
    auto r = YuanToFen(c.text, c.fee);
    if (c.fen) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.fen) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  // Midnight in Shanghai is 16:00 UTC of the day before.
  EXPECT_EQ(*ShanghaiMidnight("2027-01-02"), 1798819200);
  // A well-formed date that is not in the calendar is refused, not carried over into March.
  EXPECT_FALSE(ShanghaiMidnight("2027-02-30"));
  EXPECT_FALSE(ShanghaiSeconds("2027-01-02T10:00:00"));
}

}  // namespace
}  // namespace paysvc::reconcile
