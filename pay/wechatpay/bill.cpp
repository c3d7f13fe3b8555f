// The daily trade bill: its request and its download.
#include "pay/wechatpay/client.hpp"
#include "pay/wechatpay/sign.hpp"

namespace paysvc::pay::wechatpay {

// Goes through Observed, so the signature is checked and the JSON parsed before a caller sees the
// download_url. The bill itself is fetched separately by DownloadBill.
utils::Result<Answer> Client::TradeBill(std::string_view bill_date, std::string_view sub_mchid,
                                        const CallOptions& opts) const {
  std::string path = "/v3/bill/tradebill?bill_date=" + EscapeQueryValue(bill_date) + "&bill_type=ALL&tar_type=GZIP";
  if (!sub_mchid.empty()) path += "&sub_mchid=" + EscapeQueryValue(sub_mchid);
  return Observed("/v3/bill/tradebill", "GET", path, "", 200, opts);
}

// Calls Send directly instead of Exchange, which would verify a signature and parse JSON. It
// therefore reports the outcome itself on each path after Send; a refused address is not reported,
// as nothing was sent.
utils::Result<std::string> Client::DownloadBill(std::string_view download_url, const CallOptions& opts) const {
  // The request is signed with the merchant key: it goes to the API's host and nowhere else.
  if (!download_url.starts_with(base_url_ + "/")) {
    // The slash added to the prefix closes the host name, so a longer host that merely begins with
    // the base address is refused too.
    return utils::Fail("wechatpay bill download: the download_url is not on " + base_url_);
  }
  const auto started = std::chrono::steady_clock::now();
  // Send puts base_url_ in front again and signs only the path and query, so the base is cut off
  // here.
  auto resp = Send("GET", download_url.substr(base_url_.size()), "", opts);
  if (!resp) {
    config_.Calls.Report("wechatpay", "/v3/billdownload/file", CallOutcome::kTransportError, started);
    return std::unexpected(resp.error());
  }
  Debug("wechatpay answer: status " + std::to_string(resp->status) + " body: " + std::to_string(resp->body.size()) +
        " bytes");
  if (resp->status != 200) {
    config_.Calls.Report("wechatpay", "/v3/billdownload/file", CallOutcome::kBusinessError, started);
    return utils::Fail("wechatpay bill download: HTTP " + std::to_string(resp->status) + ": " + resp->body,
                       static_cast<int>(resp->status));
  }
  config_.Calls.Report("wechatpay", "/v3/billdownload/file", CallOutcome::kOk, started);
  return std::move(resp->body);
}

}  // namespace paysvc::pay::wechatpay
