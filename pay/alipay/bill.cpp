// The daily statement: where to fetch it, and the fetch.
#include "pay/alipay/client.hpp"

namespace paysvc::pay::alipay {

utils::Result<BillDownloadUrlQueryResponse> Client::BillDownloadUrlQuery(const BodyMap& bm,
                                                                         const CallOptions& opts) const {
  if (auto ok = bm.CheckEmptyError({"bill_type", "bill_date"}); !ok) return std::unexpected(ok.error());
  auto r = Call("alipay.data.dataservice.bill.downloadurl.query", bm, opts);
  if (!r) return std::unexpected(r.error());
  BillDownloadUrlQueryResponse out;
  static_cast<Response&>(out) = std::move(*r);
  out.BillDownloadUrl = out.Get("bill_download_url");
  if (out.BillDownloadUrl.empty()) {
    return Fail("[" + std::string(kUnmarshalErr) + "], bytes: " + out.Body, kErrUnmarshal);
  }
  return out;
}

utils::Result<std::string> Client::DownloadBill(std::string_view url, const CallOptions& opts) const {
  const auto started = std::chrono::steady_clock::now();
  HttpRequest req{"GET", std::string(url), {{"Accept", "*/*"}}, "", opts.timeout};
  auto res = http_->Do(req);
  if (!res) {
    calls_.Report("alipay", "bill_download", CallOutcome::kTransportError, started);
    // The transport's text names the URL, whose query is the download's credential: only its reason is kept.
    const std::string& text = res.error().text;
    const size_t reason = text.find("\": ");
    return utils::Fail("GET of the bill_download_url: " + (reason == std::string::npos ? std::string("failed")
                                                                                       : text.substr(reason + 3)),
                       res.error().domain, res.error().code);
  }
  if (res->status != 200) {
    calls_.Report("alipay", "bill_download", CallOutcome::kBusinessError, started);
    return Fail("HTTP Request Error, StatusCode = " + std::to_string(res->status), kErrHttpStatus);
  }
  calls_.Report("alipay", "bill_download", CallOutcome::kOk, started);
  return std::move(res->body);
}

}  // namespace paysvc::pay::alipay
