/*
 * Renders a day's payments and refunds as WeChat Pay or Alipay bill files and serves them in two
 * steps. A query (ServeWechat or AlipayUrl) checks its parameters and whether the day is billed,
 * then has Issue store a ticket for the account and date and answers a URL with its token. The
 * download finds the ticket again and renders the file at that moment from Lines, which joins the
 * rows of the source with those added by hand. One mutex guards the state, and it has to be free
 * whenever a file is rendered, because Lines takes it.
 */
#include "tools/gateways/statement_book.hpp"

#include <iconv.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zip.h>
#include <zlib.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace paysvc::testing {
namespace {

// How long a ticket made by Issue can be used, for both providers.
constexpr std::chrono::seconds kUrlLife{30};

// Writes fen as yuan with integer arithmetic only, so no rounding occurs: 1205 gives "12.05", and
// with decimals 5 "12.05000". The extra places are zeros, and fewer than two decimals still gives
// two.
std::string Yuan(int64_t fen, int decimals = 2) {
  const bool negative = fen < 0;
  // The sign is taken off first, since -5 / 100 is 0 and would lose it; -5 comes out as "-0.05".
  const int64_t a = negative ? -fen : fen;
  std::string out = (negative ? "-" : "") + std::to_string(a / 100) + "." + std::to_string(a % 100 / 10) +
                    std::to_string(a % 10);
  for (int i = 2; i < decimals; ++i) out.push_back('0');
  return out;
}

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

std::string Sha1Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr);
  return Hex(md, len);
}

// 16 random bytes as 32 lower-case hex digits. They need no escaping in a URL, and none of them
// can be mistaken for the G or P that ServeWechat appends.
std::string Token() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  return Hex(b, sizeof b);
}

std::string Gzip(std::string_view text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound is asked after the init, so that it reckons with the gzip wrapper. With that much
  // room a single deflate call can finish the stream, and another result than Z_STREAM_END counts
  // as a failure.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// Converts the whole text in one iconv call. A character that GBK lacks, such as an emoji in a
// subject, throws instead of being replaced.
std::string ToGbk(std::string_view utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open GBK failed");
  // GBK needs one byte for ASCII and two for other characters, which take two or three in UTF-8,
  // so the result is never longer than the input. For "交易", 6 bytes in, the buffer has 22, 18 stay
  // unused and 4 are kept.
  std::string in(utf8), out(utf8.size() + 16, '\0');
  char* src = in.data();
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) throw std::runtime_error("text that GBK cannot write");
  out.resize(out.size() - dst_left);
  return out;
}

// A zip in memory of these files, their names as raw bytes (GBK, as Alipay writes them).
std::string Zip(const std::vector<std::pair<std::string, std::string>>& files) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (buf == nullptr) throw std::runtime_error("zip_source_buffer_create failed");
  // zip_close gives up the archive's reference to the buffer. This second one keeps the buffer
  // alive so that the finished bytes can be read back below.
  zip_source_keep(buf);
  zip_t* z = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  if (z == nullptr) {
    zip_source_free(buf);
    throw std::runtime_error("zip_open_from_source failed");
  }
  for (const auto& [name, data] : files) {
    // The last argument 0 leaves the data with the caller: libzip reads it at zip_close, so files
    // must stay unchanged until then.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    if (s == nullptr || zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_RAW) < 0) {
      // The archive owns the source only once zip_file_add has succeeded, so after a failure it is
      // freed here.
      zip_source_free(s);
      zip_discard(z);
      zip_source_free(buf);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  std::string out;
  // The archive is written into buf only by zip_close, so its size can be asked for only
  // afterwards.
  if (zip_close(z) == 0 && zip_source_open(buf) == 0) {
    zip_source_seek(buf, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(buf);
    zip_source_seek(buf, 0, SEEK_SET);
    out.resize(static_cast<size_t>(size));
    // A short read empties the result, so the check at the end catches it along with a failed
    // close.
    if (zip_source_read(buf, out.data(), out.size()) != size) out.clear();
    zip_source_close(buf);
  }
  zip_source_free(buf);
  zip_error_fini(&err);
  if (out.empty()) throw std::runtime_error("zip_close failed");
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two characters after it is kept as it stands, as is one that no hex digit
    // follows.
    if (s[i] == '%' && i + 2 < s.size()) {
      unsigned v = 0;
      if (std::sscanf(std::string(s.substr(i + 1, 2)).c_str(), "%2x", &v) == 1) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

// Finds a query parameter and decodes its value. A parameter present but empty gives an empty
// string, not nullopt.
std::optional<std::string> Param(const GatewayRequest& req, std::string_view name) {
  // The leading '&' lets the first parameter match like the others and makes the name match whole:
  // looking for "mchid" does not stop at "sub_mchid=".
  const std::string query = "&" + req.Query();
  const std::string key = "&" + std::string(name) + "=";
  const auto at = query.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + key.size();
  // For the last parameter find gives npos; the length is then huge, and substr cuts it at the end
  // of the query.
  return PercentDecode(std::string_view(query).substr(from, query.find('&', from) - from));
}

std::string WechatError(std::string_view code, std::string_view message) {
  return boost::json::serialize(boost::json::object{{"code", code}, {"message", message}});
}

// Today's date in Shanghai: a day's statement is made the morning after.
std::string ShanghaiToday() {
  // Shanghai is UTC+8 all year, so shifting the clock before cutting to days is enough: 17:00 UTC
  // on 2027-01-01 becomes 2027-01-02.
  const auto now = std::chrono::system_clock::now() + std::chrono::hours(8);
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(now)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// Tests the form only, not the calendar, so 2027-99-99 passes. Compact and AlipayDetailGbk cut
// dates at fixed positions, and Billed compares them as strings; both rely on this form.
bool IsDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (d[i] < '0' || d[i] > '9') return false;
  return true;
}

std::string Compact(std::string_view date) {  // 2027-01-02 -> 20270102
  return std::string(date.substr(0, 4)) + std::string(date.substr(5, 2)) + std::string(date.substr(8, 2));
}

std::string TimeOf(const StatementLine& l) { return l.time.empty() ? l.date + " 12:00:00" : l.time; }

// The Alipay user id of an account: the application's own, or one per sub-merchant.
std::string AlipayUserId(const std::string& account) {
  if (account.empty()) return "20880000000000010156";
  // Adding 10^12 to a remainder below 10^12 always gives 13 digits, so the ids have one length.
  // The same account keeps its id while the process runs, which std::hash guarantees no further.
  return "2088" + std::to_string(std::hash<std::string>{}(account) % 1000000000000ULL + 1000000000000ULL);
}

}  // namespace

void StatementBook::Add(StatementLine line) {
  std::lock_guard lock(mu_);
  // Duplicates are not looked for: a line added twice appears as two rows and counts twice in the
  // totals.
  lines_.push_back(std::move(line));
}

size_t StatementBook::Remove(const std::string& out_trade_no) {
  std::lock_guard lock(mu_);
  // Matches across accounts and dates, but only rows put in by Add; those from the source are not
  // touched.
  return std::erase_if(lines_, [&](const StatementLine& l) { return l.out_trade_no == out_trade_no; });
}

// Resets rows, fault and busy count. The source, the ServeToday setting, the download count and
// tickets already issued stay, so an earlier URL still works but serves a file without the cleared
// rows.
void StatementBook::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
  fault_ = Fault::kNone;
  busy_ = 0;
}

void StatementBook::SetFault(Fault fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
}

void StatementBook::SetBusy(int n) {
  std::lock_guard lock(mu_);
  // Replaces what is left of an earlier count instead of adding to it; 0 ends the busy answers.
  busy_ = n;
}

// Tests and decrements under one lock, so queries running at once cannot share a busy answer:
// after SetBusy(2) two calls give true and the third false.
bool StatementBook::TakeBusy() {
  std::lock_guard lock(mu_);
  if (busy_ <= 0) return false;
  --busy_;
  return true;
}

size_t StatementBook::Downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

void StatementBook::SetSource(Source source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
}

void StatementBook::ServeToday(bool on) {
  std::lock_guard lock(mu_);
  today_ = on;
}

bool StatementBook::Billed(const std::string& date) const {
  const std::string today = ShanghaiToday();
  // YYYY-MM-DD strings sort like the dates they name. If today is 2027-01-03, then 2027-01-02 is
  // billed, 2027-01-03 only with ServeToday on, and later days not at all.
  return fault_ != Fault::kNotReady && (date < today || (today_ && date == today));
}

// Source rows come first, then added ones in the order of Add. Only the added ones are filtered by
// account and date here; the source has to return the right rows itself. The caller must not hold
// mu_, which is locked twice.
std::vector<StatementLine> StatementBook::Lines(const std::string& account, const std::string& date) const {
  Source source;
  {
    std::lock_guard lock(mu_);
    source = source_;
  }
  // The source takes locks of its own: it is not called under this one.
  std::vector<StatementLine> out = source ? source(account, date) : std::vector<StatementLine>();
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (l.account == account && l.date == date) out.push_back(l);
  return out;
}

std::string StatementBook::WechatBill(const std::string& account, const std::string& date) const {
  const std::vector<StatementLine> lines = Lines(account, date);
  std::string out =
      "交易时间,公众账号ID,商户号,特约商户号,设备号,微信订单号,商户订单号,用户标识,交易类型,交易状态,付款银行,货币种类,"
      "应结订单金额,代金券金额,微信退款单号,商户退款单号,退款金额,充值券退款金额,退款类型,退款状态,商品名称,商户数据包,"
      "手续费,费率,订单金额,申请退款金额,费率备注\r\n";
  int64_t settled = 0, refunded = 0, fees = 0, ordered = 0;
  for (const auto& l : lines) {
    const std::string b = "`";
    // Puts a backtick before the value and a comma after it. The last column is written without f,
    // as a lone backtick, so that no comma ends the row.
    auto f = [&](std::string_view v) { return b + std::string(v) + ","; };
    out += f(TimeOf(l)) + f("wx2421b1c4370ec43b") + f(account) + f("0") + f("") + f(l.trade_no) + f(l.out_trade_no) +
           f("oUpF8uMuAJO_M2pxb1Q9zNjWeS6o") + f("NATIVE") + f(l.refund ? "REFUND" : l.state) + f("OTHERS") + f("CNY") +
           f(Yuan(l.refund ? 0 : l.amount_fen)) + f("0.00") + f(l.refund ? l.refund_no : "0") +
           f(l.refund ? l.out_refund_no : "0") + f(Yuan(l.refund_fen)) + f("0.00") + f(l.refund ? "ORIGINAL" : "") +
           f(l.refund ? l.state : "") + f(l.subject) + f("") + f(Yuan(l.fee_fen, 5)) + f("0.60%") + f(Yuan(l.amount_fen)) +
           f(Yuan(l.refund_fen)) + b + "\r\n";
    // Refund rows carry the original amount too, so only payments add to the order totals. A
    // payment of 10000 fen with fee 60 and a refund of 3000 with fee -18 give 2 rows, settled
    // 100.00, refunded 30.00 and fees 0.42000.
    if (!l.refund) {
      settled += l.amount_fen;
      ordered += l.amount_fen;
    }
    refunded += l.refund_fen;
    fees += l.fee_fen;
  }
  out += "总交易单数,应结订单总金额,退款总金额,充值券退款总金额,手续费总金额,订单总金额,申请退款总金额\r\n";
  out += "`" + std::to_string(lines.size()) + ",`" + Yuan(settled) + ",`" + Yuan(refunded) + ",`0.00,`" + Yuan(fees, 5) +
         ",`" + Yuan(ordered) + ",`" + Yuan(refunded) + "\r\n";
  return out;
}

std::string StatementBook::AlipayDetailGbk(const std::string& account, const std::string& date) const {
  const std::vector<StatementLine> lines = Lines(account, date);
  const std::string y = date.substr(0, 4), m = date.substr(5, 2), d = date.substr(8, 2);
  std::string out = "#支付宝业务明细查询\r\n#账号：[" + AlipayUserId(account) + "]\r\n#起始日期：[" + y + "年" + m + "月" +
                    d + "日 00:00:00]   终止日期：[" + y + "年" + m + "月" + d + "日 23:59:59]\r\n"
                    "#-----------------------------------------业务明细列表----------------------------------------\r\n"
                    "支付宝交易号,商户订单号,业务类型,商品名称,创建时间,完成时间,门店编号,门店名称,操作员,终端号,对方账户,"
                    "订单金额（元）,商家实收（元）,支付宝红包（元）,集分宝（元）,支付宝优惠（元）,商家优惠（元）,券核销金额（元）,"
                    "券名称,商家红包消费金额（元）,卡消费金额（元）,退款批次号/请求号,服务费（元）,分润（元）,备注\r\n";
  int64_t trades = 0, refunds = 0, trade_in = 0, refund_out = 0;
  for (const auto& l : lines) {
    // Alipay pads every field with a tab.
    auto f = [](std::string_view v) { return std::string(v) + "\t,"; };
    // Seen from the merchant: a payment counts as money in, a refund as negative. The fee column
    // is turned round as well, so a fee of 60 fen is written as -0.60 and one of -18, given back,
    // as 0.18.
    const int64_t received = l.refund ? -l.refund_fen : l.amount_fen;
    out += f(l.trade_no) + f(l.out_trade_no) + f(l.refund ? "退款" : "交易") + f(l.subject) + f(TimeOf(l)) + f(TimeOf(l)) +
           f("") + f("") + f("") + f("") + f("159****5620") + f(Yuan(l.amount_fen)) + f(Yuan(received)) + f("0.00") +
           f("0.00") + f("0.00") + f("0.00") + f("0.00") + f("") + f("0.00") + f("0.00") +
           f(l.refund ? l.out_refund_no : "") + f(Yuan(-l.fee_fen)) + f("0.00") + "\r\n";
    if (l.refund) {
      ++refunds;
      // received is negative here, so the refund total in the footer carries a minus sign.
      refund_out += received;
    } else {
      ++trades;
      trade_in += received;
    }
  }
  out += "#-----------------------------------------业务明细列表结束------------------------------------\r\n";
  out += "#交易合计：" + std::to_string(trades) + "笔，商家实收共" + Yuan(trade_in) + "元，商家优惠共0.00元\r\n";
  out += "#退款合计：" + std::to_string(refunds) + "笔，商家实收共" + Yuan(refund_out) + "元，商家优惠共0.00元\r\n";
  out += "#导出时间：[" + y + "年" + m + "月" + d + "日 23:59:59]\r\n";
  // Built as UTF-8 and converted once at the end, so one subject that GBK cannot write makes the
  // whole file fail.
  return ToGbk(out);
}

std::string StatementBook::AlipayZip(const std::string& account, const std::string& date) const {
  const std::string stem = AlipayUserId(account) + "_" + Compact(date);
  const std::string detail = AlipayDetailGbk(account, date);
  const std::string summary = ToGbk("#支付宝业务汇总查询\r\n#账号：[" + AlipayUserId(account) + "]\r\n");
  // The names are converted as well, because Zip stores them byte for byte. The summary file holds
  // only its heading lines.
  return Zip({{ToGbk(stem + "_业务明细.csv"), detail}, {ToGbk(stem + "_业务明细(汇总).csv"), summary}});
}

// Call with mu_ held, after Billed has agreed. Expired tickets are dropped here, which keeps the
// map from growing. A download does not use a ticket up, so its URL can be fetched again until it
// expires.
std::string StatementBook::Issue(const std::string& account, const std::string& date) {
  // The steady clock keeps a change of the system time from shortening or stretching a URL's life.
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(tickets_, [&](const auto& t) { return t.second.until < now; });
  std::string token = Token();
  tickets_[token] = {account, date, now + kUrlLife};
  return token;
}

std::optional<StatementAnswer> StatementBook::ServeWechat(const GatewayRequest& req, const std::string& mch_id,
                                                          bool tls) {
  const std::string path = req.Path();
  if (req.method != "GET" || (path != "/v3/bill/tradebill" && path != "/v3/billdownload/file")) return std::nullopt;
  if (path == "/v3/bill/tradebill") {
    const auto date = Param(req, "bill_date");
    if (!date || !IsDate(*date)) return StatementAnswer{400, WechatError("PARAM_ERROR", "bill_date格式错误")};
    if (Param(req, "bill_type").value_or("ALL") != "ALL") {
      return StatementAnswer{400, WechatError("PARAM_ERROR", "本网关只提供ALL类型账单")};
    }
    // Asked after the parameter checks, so a malformed query does not use up a busy answer, and
    // before the lock below, because TakeBusy takes mu_ itself.
    if (TakeBusy()) return StatementAnswer{500, WechatError("SYSTEM_ERROR", "系统错误")};
    const bool gzip = Param(req, "tar_type").value_or("") == "GZIP";
    // A query for a sub-merchant is billed to sub_mchid, otherwise to the gateway's own merchant.
    const std::string account = Param(req, "sub_mchid").value_or(mch_id);
    std::string token;
    Fault fault;
    {
      std::lock_guard lock(mu_);
      fault = fault_;
      if (!Billed(*date)) {
        return StatementAnswer{400, WechatError("NO_STATEMENT_EXIST", "账单文件不存在")};
      }
      // The letter at the end carries the wish for gzip over to the download. It is not part of
      // the stored token and is taken off again before the lookup.
      token = Issue(account, *date) + (gzip ? "G" : "P");
    }
    const std::string file = WechatBill(account, *date);
    boost::json::object o;
    o["hash_type"] = "SHA1";
    // The hash covers the plain CSV even when the download is gzipped. The download renders the
    // bill anew, so the two agree as long as the rows stay the same in between.
    o["hash_value"] = Sha1Hex(fault == Fault::kWrongHash ? file + "\r\n" : file);
    // Built on the Host the client used, so the download comes back to the address that answered
    // the query.
    o["download_url"] = (tls ? "https://" : "http://") + req.Header("Host") + "/v3/billdownload/file?token=" + token;
    return StatementAnswer{200, boost::json::serialize(o)};
  }
  std::string token = Param(req, "token").value_or("");
  const bool gzip = token.ends_with('G');
  // pop_back on an empty string is undefined. A missing token stays empty, matches no ticket and
  // gets the 400 below.
  if (!token.empty()) token.pop_back();
  Ticket ticket;
  {
    std::lock_guard lock(mu_);
    auto it = tickets_.find(token);
    if (it == tickets_.end() || it->second.until < std::chrono::steady_clock::now()) {
      return StatementAnswer{400, WechatError("INVALID_REQUEST", "下载链接已失效")};
    }
    // Copied so that the lock can be released before WechatBill, which needs it through Lines.
    ticket = it->second;
    ++downloads_;
  }
  const std::string file = WechatBill(ticket.account, ticket.date);
  return StatementAnswer{200, gzip ? Gzip(file) : file};
}

std::pair<std::string, std::pair<std::string, std::string>> StatementBook::AlipayUrl(const GatewayRequest& req,
                                                                                     const std::string& app_auth_token,
                                                                                     const std::string& bill_type,
                                                                                     const std::string& bill_date) {
  // Both accepted types lead to the same file. Unlike ServeWechat, this method does not call
  // TakeBusy.
  if (bill_type != "trade" && bill_type != "signcustomer") {
    return {"", {"isv.invalid-arguments", "账单类型不合法"}};
  }
  if (!IsDate(bill_date)) return {"", {"isv.invalid-arguments", "日期格式不合法"}};
  // Held to the end, as Billed and Issue both expect; nothing called from here on locks mu_ again.
  std::lock_guard lock(mu_);
  if (!Billed(bill_date)) return {"", {"isp.bill_not_exist", "账单不存在"}};
  const std::string token = Issue(app_auth_token, bill_date);
  // Of these parameters the download reads only fileId; account and date come from the ticket.
  const std::string url = "http://" + req.Header("Host") + std::string(kAlipayDownloadPath) +
                          "?bizType=trade&userId=" + AlipayUserId(app_auth_token) + "&fileType=csv.zip&bizDates=" +
                          Compact(bill_date) + "&downloadFileName=" + AlipayUserId(app_auth_token) + "_" +
                          Compact(bill_date) + ".csv.zip&fileId=" + token;
  return {url, {}};
}

// The path is not checked here, so the caller has to send only requests for kAlipayDownloadPath.
StatementAnswer StatementBook::ServeAlipayDownload(const GatewayRequest& req) {
  Ticket ticket;
  {
    std::lock_guard lock(mu_);
    auto it = tickets_.find(Param(req, "fileId").value_or(""));
    // The test for end() stands before the look at until, so a missing or unknown fileId gives the
    // same 404 as an expired one.
    if (req.method != "GET" || it == tickets_.end() || it->second.until < std::chrono::steady_clock::now()) {
      return {404, "<html><body>文件不存在或已过期</body></html>"};
    }
    ticket = it->second;
    ++downloads_;
  }
  return {200, AlipayZip(ticket.account, ticket.date)};
}

}  // namespace paysvc::testing
