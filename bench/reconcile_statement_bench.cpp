// A day's statement of 1,000,000 rows read and matched against a ledger day
// of the same size: WeChat Pay's gzip trade bill and Alipay's zip of GBK CSV,
// each beside the floor of decompressing the same bytes and counting their
// lines (what `zcat | wc -l` and `unzip -p | wc -l` do). Peak memory is the
// process's (ru_maxrss), the compressed statements included.
//
//   reconcile_statement_bench --write-statements DIR   # DIR/wechat.csv.gz, DIR/alipay.zip, for the tools' floors
//   RECONCILE_BENCH_MONGO=mongodb://127.0.0.1:27017/ reconcile_statement_bench
//
// With RECONCILE_BENCH_MONGO, the ledger's day is also put in that store
// (database reconcile_bench) and read back: by a bare libmongoc cursor with
// the filter, projection and batch size of the ledger side (the store's
// floor), by the ledger side itself, and by a whole day's reconciliation
// (the day read from the store, the bill read and matched).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <iconv.h>
#include <zip.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include "codec/bson_handles.hpp"
#include "db/mongo_client.hpp"
#include "db/mongo_db.hpp"
#include "db/mongoc_handles.hpp"
#include "ledger/ledger.hpp"
#include "reconcile/ledger_side.hpp"

#include "reconcile/alipay_bill.hpp"
#include "reconcile/match.hpp"
#include "reconcile/wechat_bill.hpp"

namespace paysvc::reconcile {
namespace {

// Row i is the same payment in the ledger records, both bills and the store: number No(i), amount
// 12.50 (1250 in the ledger), paid at second i % 86400 of the day. Change one generator and the
// others must follow, or the rows stop pairing up. The bills' closing lines take the row count
// from here but spell out the sums: 1,000,000 × 12.50 = 12500000.00, and for WeChat Pay fees
// 1,000,000 × 0.07500 = 75000.00000. A different row count needs new sums there.
constexpr int kRows = 1'000'000;
constexpr int64_t kStart = 1798819200;  // 2027-01-02 00:00 +08:00

// The result has a fixed length of 29 characters: "mall_", 16 fixed hex digits, then i as 8
// zero-padded hex digits, so No(255) ends in 000000ff. Other code relies on both ends: it cuts the
// 5-character prefix off and overwrites the last 8 digits in place.
std::string No(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "mall_6587a1f0c2b3d4e5%08x", i);
  return buf;
}

// The ledger's day as the store's cursor would hand it over, one record at a
// time into one reused record (the store's decoding is not what is measured).
void AddLedgerDay(Matcher& m) {
  // Only the payment number's last digits and the paid time change from record to record; the
  // other fields keep the values set here.
  LedgerPayment p{No(0), "mall", No(0).substr(5), "paid", 1250, "", 0};
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < kRows; ++i) {
    // Writes i in hex from the last character backwards, four bits per digit, which gives the same
    // text as No(i) without formatting or allocating. For i = 255, d = 0 and d = 1 write 'f' and
    // the other six write '0'.
    for (int d = 0; d < 8; ++d) p.OutTradeNo[p.OutTradeNo.size() - 1 - static_cast<size_t>(d)] = kHex[(i >> (4 * d)) & 15];
    // The remainder keeps the time inside the day: row 86399 falls on its last second and row
    // 86400 is back at kStart.
    p.PaidTime = kStart + i % 86400;
    m.AddLedger(p);
  }
}

// The bill gzip-compressed as it is written, never whole in memory uncompressed.
const std::string& Bill() {
  // Built on the first call and kept for the life of the process. The benchmarks call Bill()
  // before their timing loops, so making the statement is not in their figures.
  static const std::string gz = [] {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    std::array<char, 1 << 16> buf;
    auto put = [&](const std::string& text, int flush) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
      z.avail_in = static_cast<uInt>(text.size());
      // A completely filled output buffer means deflate may hold more, so it is called again until
      // it leaves some room. With Z_FINISH that is also the point where the gzip trailer has been
      // written.
      do {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        deflate(&z, flush);
        out.append(buf.data(), buf.size() - z.avail_out);
      } while (z.avail_out == 0);
    };
    put("交易时间,公众账号ID,商户号,特约商户号,设备号,微信订单号,商户订单号,用户标识,交易类型,交易状态,付款银行,货币种类,"
        "应结订单金额,代金券金额,微信退款单号,商户退款单号,退款金额,充值券退款金额,退款类型,退款状态,商品名称,商户数据包,"
        "手续费,费率,订单金额,申请退款金额,费率备注\r\n",
        Z_NO_FLUSH);
    std::string rows;
    for (int i = 0; i < kRows; ++i) {
      char t[24];
      // The same second of the day as i % 86400 in AddLedgerDay: row 3661 gets 01:01:01, and row
      // 86400 wraps to 00:00:00.
      std::snprintf(t, sizeof t, "2027-01-02 %02d:%02d:%02d", i / 3600 % 24, i / 60 % 60, i % 60);
      rows += std::string("`") + t + ",`wx2421b1c4370ec43b,`1900000001,`0,`,`42000000002027010" + std::to_string(i) +
              ",`" + No(i) + ",`oUpF8uMuAJO_M2pxb1Q9zNjWeS6o,`NATIVE,`SUCCESS,`OTHERS,`CNY,`12.50,`0.00,`0,`0,`0.00,"
              "`0.00,`,`,`测试商品,`,`0.07500,`0.60%,`12.50,`0.00,`\r\n";
      // Rows are handed to deflate in pieces of a little over 1 MiB, which bounds the uncompressed
      // text held at one time.
      if (rows.size() > (1 << 20)) {
        put(rows, Z_NO_FLUSH);
        rows.clear();
      }
    }
    // The rows still waiting from the loop go out together with the totals, in the one call that
    // ends the stream.
    rows += "总交易单数,应结订单总金额,退款总金额,充值券退款总金额,手续费总金额,订单总金额,申请退款总金额\r\n`" +
            std::to_string(kRows) + ",`12500000.00,`0.00,`0.00,`75000.00000,`12500000.00,`0.00\r\n";
    put(rows, Z_FINISH);
    deflateEnd(&z);
    return out;
  }();
  return gz;
}

// Counts 1,000,003 lines on each pass: the column names, the rows, and the two lines of totals.
// The rate is therefore of lines, a hair above the number of payments.
void BM_InflateAndCountLines(benchmark::State& state) {
  const std::string& gz = Bill();
  int64_t lines = 0;
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::array<char, 1 << 16> buf;
    lines = 0;
    int rc = Z_OK;
    // The whole input is offered at once, so each turn only makes room for output. The loop ends
    // when inflate reports the end of the stream, or an error, as anything but Z_OK.
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      rc = inflate(&z, Z_NO_FLUSH);
      for (size_t i = 0; i < buf.size() - z.avail_out; ++i) lines += buf[i] == '\n';
    }
    inflateEnd(&z);
    benchmark::DoNotOptimize(lines);
  }
  // The line count is reset on each pass, so it is multiplied by the number of passes; kIsRate
  // then divides the product by the measured time.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(lines) * state.iterations(), benchmark::Counter::kIsRate);
}

// Reading alone, with a callback that only counts. Set against BM_InflateAndCountLines it shows
// what reading the rows costs beyond decompression, and against BM_ReadAndMatchWechatBill what the
// matching adds.
void BM_ReadWechatBill(benchmark::State& state) {
  const std::string& gz = Bill();
  int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    auto r = ReadWechatBill(gz, true, [&rows](const StatementRow&) -> utils::Result<void> {
      ++rows;
      return utils::Ok();
    });
    if (!r) state.SkipWithError(r.error().text.c_str());
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ReadAndMatchWechatBill(benchmark::State& state) {
  const std::string& gz = Bill();
  int64_t matched = 0;
  for (auto _ : state) {
    // A new matcher for each pass, since it gathers the ledger and the bill of one run. Filling it
    // with the ledger's day is inside the timed loop and counts towards the result.
    Matcher m(kStart, kStart + 86400);
    AddLedgerDay(m);
    auto r = ReadWechatBill(gz, true, [&m](const StatementRow& row) -> utils::Result<void> {
      m.Add(row);
      return utils::Ok();
    });
    if (!r) state.SkipWithError(r.error().text.c_str());
    // The rate is taken from the matched payments, not the rows read, so rows that fail to pair up
    // show as a lower figure.
    matched = m.Finish().Matched;
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(matched) * state.iterations(), benchmark::Counter::kIsRate);
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux gives ru_maxrss in KiB. It is the highest value since the process started and never
  // falls, so a benchmark that ran earlier can set the figure shown here; for the peak of one
  // benchmark, run it alone with a filter.
  state.counters["peak_MB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

std::string Gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  // GBK takes at most two bytes for a character, so twice the UTF-8 length is enough. The input is
  // copied because iconv wants a pointer to writable characters.
  std::string in = utf8, out(utf8.size() * 2 + 8, '\0');
  char* src = in.data();
  char* dst = out.data();
  size_t src_left = in.size(), dst_left = out.size();
  iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  // dst_left is the unused tail. "交易" is 6 bytes in UTF-8, so the buffer has 20; 4 are written, 16
  // are left, and the result is cut to 4.
  out.resize(out.size() - dst_left);
  return out;
}

// The detail file's bytes made as libzip asks for them.
struct DetailSource {
  std::string header, trade, subject, footer;
  int row = 0;
  std::string buf;
  size_t at = 0;
  bool ended = false;

  // Drops what has been read and makes rows until at least 64 KiB are waiting or the footer is
  // out, so the uncompressed file is never whole in memory. The header goes out while row is still
  // 0, and once ended is set a call adds nothing more.
  void Fill() {
    buf.erase(0, at);
    at = 0;
    while (buf.size() < (1 << 16) && !ended) {
      if (row == 0) buf += header;
      if (row == kRows) {
        buf += footer;
        ended = true;
        break;
      }
      char t[24];
      std::snprintf(t, sizeof t, "2027-01-02 %02d:%02d:%02d", row / 3600 % 24, row / 60 % 60, row % 60);
      // Adding 1000000 keeps the trade number at one length, since rows 0 to 999999 give 1000000
      // to 1999999. The tab after each value is part of the field's text.
      buf += "20270102220014" + std::to_string(1000000 + row) + "\t," + No(row) + "\t," + trade + "\t," + subject +
             "\t," + t + "\t," + t + "\t,\t,\t,\t,\t,159****5620\t,12.50\t,12.50\t,0.00\t,0.00\t,0.00\t,0.00\t,0.00"
             "\t,\t,0.00\t,0.00\t,\t,-0.08\t,0.00\t,\r\n";
      ++row;
    }
  }

  static zip_int64_t Callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<DetailSource*>(self);
    switch (cmd) {
      // Opening starts the file again from its header, so a second open yields the same bytes as
      // the first.
      case ZIP_SOURCE_OPEN:
        s->row = 0;
        s->buf.clear();
        s->at = 0;
        s->ended = false;
        return 0;
      case ZIP_SOURCE_READ: {
        // A read may return fewer bytes than asked for, as when len is larger than what Fill
        // gathers. It returns 0 only when the footer has been used up, which libzip takes as the
        // end of the file.
        if (s->buf.size() - s->at < len) s->Fill();
        const size_t n = std::min<size_t>(len, s->buf.size() - s->at);
        std::memcpy(data, s->buf.data() + s->at, n);
        s->at += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_STAT: {
        // No field is marked valid, so the size stays unknown to libzip, which learns it by
        // reading to the end.
        zip_stat_init(static_cast<zip_stat_t*>(data));
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return 2 * sizeof(int);
      case ZIP_SOURCE_SUPPORTS:
        // Seek and tell are not listed, so libzip treats the source as one that can only be read
        // from start to end. The list must finish with -1.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      // Close and free have nothing to do: the object is a local of AlipayZip, not owned by
      // libzip.
      default: return 0;
    }
  }
};

const std::string& AlipayZip() {
  static const std::string zipped = [] {
    DetailSource src;
    src.header = Gbk(
        "#支付宝业务明细查询\r\n#账号：[20880000000000010156]\r\n"
        "#-----------------------------------------业务明细列表----------------------------------------\r\n"
        "支付宝交易号,商户订单号,业务类型,商品名称,创建时间,完成时间,门店编号,门店名称,操作员,终端号,对方账户,"
        "订单金额（元）,商家实收（元）,支付宝红包（元）,集分宝（元）,支付宝优惠（元）,商家优惠（元）,券核销金额（元）,"
        "券名称,商家红包消费金额（元）,卡消费金额（元）,退款批次号/请求号,服务费（元）,分润（元）,备注\r\n");
    src.trade = Gbk("交易");
    src.subject = Gbk("测试商品");
    src.footer = Gbk("#-----------------------------------------业务明细列表结束------------------------------------\r\n"
                     "#交易合计：" + std::to_string(kRows) + "笔，商家实收共12500000.00元，商家优惠共0.00元\r\n");
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
    // Closing the archive gives up its reference to the buffer. This extra one keeps the buffer
    // alive so the finished zip can be read out of it, and the zip_source_free below releases it.
    zip_source_keep(buf);
    zip_t* z = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
    zip_file_add(z, Gbk("20880000000000010156_20270102_业务明细.csv").c_str(),
                 zip_source_function(z, &DetailSource::Callback, &src), ZIP_FL_ENC_RAW);
    // The rows are made and compressed here, when libzip calls DetailSource::Callback, so src has
    // to live at least until this returns.
    zip_close(z);
    zip_source_open(buf);
    // The position at the end is the size of the zip; the source is then set back to the start and
    // read in one go.
    zip_source_seek(buf, 0, SEEK_END);
    std::string out(static_cast<size_t>(zip_source_tell(buf)), '\0');
    zip_source_seek(buf, 0, SEEK_SET);
    zip_source_read(buf, out.data(), out.size());
    zip_source_close(buf);
    zip_source_free(buf);
    return out;
  }();
  return zipped;
}

// Counts 1,000,006 lines on each pass: four of header, the rows, and two of footer.
void BM_UnzipAndCountLines(benchmark::State& state) {
  const std::string& zipped = AlipayZip();
  int64_t lines = 0;
  for (auto _ : state) {
    zip_error_t err;
    zip_error_init(&err);
    // The 0 leaves ownership of the bytes with the static string; libzip reads them in place and
    // must not free them.
    zip_source_t* src = zip_source_buffer_create(zipped.data(), zipped.size(), 0, &err);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    zip_file_t* f = zip_fopen_index(z, 0, 0);
    std::array<char, 1 << 16> buf;
    lines = 0;
    zip_int64_t n = 0;
    while ((n = zip_fread(f, buf.data(), buf.size())) > 0) {
      // Counting bytes is right for GBK too, because the second byte of a character is never as
      // low as a line feed.
      for (zip_int64_t i = 0; i < n; ++i) lines += buf[static_cast<size_t>(i)] == '\n';
    }
    zip_fclose(f);
    // Releases the archive and its source without writing anything back.
    zip_discard(z);
    benchmark::DoNotOptimize(lines);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(lines) * state.iterations(), benchmark::Counter::kIsRate);
}

// The same steps as BM_ReadAndMatchWechatBill over the other format, with the same ledger day, so
// the two rates can be compared directly.
void BM_ReadAndMatchAlipayBill(benchmark::State& state) {
  const std::string& zipped = AlipayZip();
  int64_t matched = 0;
  for (auto _ : state) {
    Matcher m(kStart, kStart + 86400);
    AddLedgerDay(m);
    auto r = ReadAlipayBill(zipped, [&m](const StatementRow& row) -> utils::Result<void> {
      m.Add(row);
      return utils::Ok();
    });
    if (!r) state.SkipWithError(r.error().text.c_str());
    matched = m.Finish().Matched;
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(matched) * state.iterations(), benchmark::Counter::kIsRate);
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_MB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

// ---- the ledger's day in the store ------------------------------------------

const Account kWechatSingle{1, 0, "", "", ""};

// The store of RECONCILE_BENCH_MONGO with the ledger's day in it, put once.
db::MongoDB& Store() {
  // Never freed: the benchmarks use it to the process's end.
  static db::MongoDB* store = [] {
    // Set whenever this runs, because main registers the benchmarks that use the store only when
    // the variable exists.
    const char* uri = std::getenv("RECONCILE_BENCH_MONGO");
    auto client = db::MongoClient::Connect(uri).value();
    auto* s = new db::MongoDB(client, db::MongoDatabase(client, "reconcile_bench"));
    // The collection is dropped before the day is put in, so whatever it held in this database is
    // lost. Without that, a second run would meet its own _id values again and the inserts would
    // fail. The drop's result is ignored, as there may be nothing to drop yet.
    auto coll = s->GetCollection(ledger::kPaymentsCollection);
    (void)mongoc_collection_drop(coll.get(), nullptr);
    constexpr int kInsertBatch = 1000;
    std::vector<codec::BsonPtr> docs;
    // Borrowed pointers in the form the driver wants; docs owns the documents, and entry n here
    // points to docs[n]. Both are refilled for each batch of 1000.
    const bson_t* ptrs[kInsertBatch] = {};
    for (int from = 0; from < kRows; from += kInsertBatch) {
      docs.clear();
      for (int i = from; i < std::min(kRows, from + kInsertBatch); ++i) {
        const std::string id = No(i);
        const std::string trade = "42000000002027010" + std::to_string(i);
        // BCON copies the strings, so id and trade may go out of scope. The order id is the number
        // without "mall_", and the time is multiplied by 1000 because BSON dates are in
        // milliseconds. payMode 1 and mode 0 are what the bare cursor's filter asks for.
        docs.emplace_back(BCON_NEW("_id", BCON_UTF8(id.c_str()), "project", BCON_UTF8("mall"), "orderId",
                                   BCON_UTF8(id.c_str() + 5), "payMode", BCON_INT32(1), "mode", BCON_INT32(0),
                                   "amount", BCON_INT64(1250), "state", BCON_UTF8("paid"), "tradeNo",
                                   BCON_UTF8(trade.c_str()), "paidTime",
                                   BCON_DATE_TIME((kStart + i % 86400) * 1000)));
        ptrs[docs.size() - 1] = docs.back().get();
      }
      bson_error_t error;
      // Unordered, so the server need not stop at the first document it refuses; a refusal still
      // makes the call fail and ends the process.
      codec::BsonPtr opts(BCON_NEW("ordered", BCON_BOOL(false)));
      if (!mongoc_collection_insert_many(coll.get(), ptrs, docs.size(), opts.get(), nullptr, &error)) {
        std::fprintf(stderr, "reconcile_statement_bench: putting the ledger's day: %s\n", error.message);
        std::exit(2);
      }
    }
    return s;
  }();
  return *store;
}

// The store's floor: the ledger side's query (filter, projection, batch
// size), each record's key read, nothing decoded.
void BM_BareDriverReadsTheLedgerDay(benchmark::State& state) {
  // Called ahead of the loop, so a first call that fills the store is not timed.
  auto coll = Store().GetCollection(ledger::kPaymentsCollection);
  int64_t rows = 0;
  for (auto _ : state) {
    // The end is exclusive: a payment at exactly kStart + 86400 belongs to the next day.
    codec::BsonPtr filter(BCON_NEW("payMode", BCON_INT32(1), "mode", BCON_INT32(0), "paidTime", "{", "$gte",
                                   BCON_DATE_TIME(kStart * 1000), "$lt", BCON_DATE_TIME((kStart + 86400) * 1000), "}"));
    // _id is not named but comes back anyway, as MongoDB includes it unless told otherwise, and
    // the loop below reads it.
    codec::BsonPtr opts(BCON_NEW("projection", "{", "project", BCON_INT32(1), "orderId", BCON_INT32(1), "state",
                                 BCON_INT32(1), "amount", BCON_INT32(1), "tradeNo", BCON_INT32(1), "paidTime",
                                 BCON_INT32(1), "}", "batchSize", BCON_INT32(1000)));
    db::CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    rows = 0;
    size_t key_bytes = 0;
    // The document belongs to the cursor and is valid only until the next call, so its key is
    // looked at right away.
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      bson_iter_t it;
      uint32_t len = 0;
      if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_UTF8(&it)) (void)bson_iter_utf8(&it, &len);
      key_bytes += len;
      ++rows;
    }
    benchmark::DoNotOptimize(key_bytes);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(), benchmark::Counter::kIsRate);
}

// The callback only counts, so the distance to the bare cursor's rate is the cost of the ledger
// side's own work on each record.
void BM_LedgerSideReadsTheDay(benchmark::State& state) {
  int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    auto r = PaidWithin(Store(), kWechatSingle, kStart, kStart + 86400, [&rows](const LedgerPayment&) { ++rows; });
    if (!r) state.SkipWithError(r.error().text.c_str());
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(), benchmark::Counter::kIsRate);
}

// A whole day of one account as a run does it: the ledger's day from the
// store, then the bill read and matched.
void BM_ReconcileWechatDayFromStore(benchmark::State& state) {
  const std::string& gz = Bill();
  int64_t matched = 0;
  for (auto _ : state) {
    Matcher m(kStart, kStart + 86400);
    // The ledger goes in before the bill, the same order as in BM_ReadAndMatchWechatBill, but here
    // its records come from the store.
    auto day = PaidWithin(Store(), kWechatSingle, kStart, kStart + 86400, [&m](const LedgerPayment& p) { m.AddLedger(p); });
    if (!day) state.SkipWithError(day.error().text.c_str());
    auto r = ReadWechatBill(gz, true, [&m](const StatementRow& row) -> utils::Result<void> {
      m.Add(row);
      return utils::Ok();
    });
    if (!r) state.SkipWithError(r.error().text.c_str());
    matched = m.Finish().Matched;
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(matched) * state.iterations(), benchmark::Counter::kIsRate);
}

// The files the tools' floors read (zcat, unzip -p).
int WriteStatements(const std::string& dir) {
  // The pairs hold pointers to the static strings, so the statements are not copied. The names
  // begin with a slash, so dir is given without one at its end.
  for (const auto& [name, bytes] : {std::pair{"/wechat.csv.gz", &Bill()}, {"/alipay.zip", &AlipayZip()}}) {
    std::ofstream out(dir + name, std::ios::binary);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    if (!out) {
      std::fprintf(stderr, "reconcile_statement_bench: cannot write %s%s\n", dir.c_str(), name);
      return 2;
    }
  }
  return 0;
}

// Passes are fixed at two or three because each one handles a whole statement. The benchmarks run
// in the order registered here, which matters for peak_MB.
BENCHMARK(BM_UnzipAndCountLines)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadAndMatchAlipayBill)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_InflateAndCountLines)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadWechatBill)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadAndMatchWechatBill)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace paysvc::reconcile

int main(int argc, char** argv) {
  using namespace paysvc::reconcile;
  // Dealt with before the benchmark library sees the arguments, which would otherwise report this
  // option as unknown and end the run with 1.
  if (argc == 3 && std::string_view(argv[1]) == "--write-statements") return WriteStatements(argv[2]);
  if (std::getenv("RECONCILE_BENCH_MONGO") != nullptr) {
    // Wall time: the store's server does the work, not this thread. Once
    // each: a day read from the store takes as long as the store takes.
    benchmark::RegisterBenchmark("BM_BareDriverReadsTheLedgerDay", BM_BareDriverReadsTheLedgerDay)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_LedgerSideReadsTheDay", BM_LedgerSideReadsTheDay)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_ReconcileWechatDayFromStore", BM_ReconcileWechatDayFromStore)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  // Removes the library's own options from argv, so whatever remains for the next check is a
  // mistake on the command line.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
