#include "tools/sandbox_page.hpp"

#include <qrencode.h>

#include <memory>
#include <string>

namespace paysvc::sandbox {

namespace {

struct QrDeleter {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
using QrPtr = std::unique_ptr<QRcode, QrDeleter>;

constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Payment sandbox</title>
<style>
  body { font-family: sans-serif; margin: 2em; }
  table { border-collapse: collapse; }
  td, th { border: 1px solid #ccc; padding: .4em .6em; vertical-align: middle; text-align: left; }
  td.qr svg { width: 128px; height: 128px; }
  td.amount { text-align: right; font-variant-numeric: tabular-nums; }
  .state-paid { color: #070; } .state-closed, .state-refunded { color: #a00; }
  #error { color: #a00; }
</style>
</head>
<body>
<h1>Payment sandbox</h1>
<p>The payments the service asked the Alipay and WeChat Pay gateways to create, newest first, kept
across the sandbox's runs. "Pay", "close" and "refund" send the provider's signed notification to the
payment's notify URL.</p>
<p id="error" role="alert"></p>
<table>
  <thead><tr><th>QR code</th><th>time</th><th>project</th><th>sub-merchant</th><th>out_trade_no</th><th>provider</th>
  <th>description</th><th>amount (yuan)</th><th>state</th><th>notification</th><th></th></tr></thead>
  <tbody id="payments"><tr><td colspan="11">No payment yet.</td></tr></tbody>
</table>
<script>
const actions = { created: ["pay", "close"], paid: ["refund"] };
async function act(no, provider, action) {
  // An order asked of both providers has a row for each.
  const r = await fetch("/payments/" + encodeURIComponent(no) + "/" + action + "?provider=" + provider,
                        { method: "POST" });
  const body = await r.json();
  document.getElementById("error").textContent = r.ok ? "" : body.error;
  await load();
}
function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}
async function load() {
  const list = await (await fetch("/payments")).json();
  const tbody = document.getElementById("payments");
  if (list.length === 0) return;
  tbody.replaceChildren();
  for (const p of list) {
    const row = tbody.insertRow();
    row.dataset.tradeNo = p.out_trade_no;
    const qr = cell(row, "", "qr");
    if (p.code_url) {
      const img = document.createElement("img");
      img.src = "/qr?text=" + encodeURIComponent(p.code_url);
      img.alt = p.code_url;
      img.title = p.code_url;
      img.width = 128;
      qr.append(img);
    }
    cell(row, p.created, "created");
    cell(row, p.project, "project");
    cell(row, p.sub_merchant || "(own account)", "sub-merchant");
    cell(row, p.out_trade_no);
    cell(row, p.method ? p.provider + " " + p.method : p.provider);
    cell(row, p.description);
    // One unit for both providers (Alipay is told yuan, WeChat Pay fen); the provider's own form on hover.
    const amount = cell(row, p.amount_fen === undefined ? p.amount : (p.amount_fen / 100).toFixed(2), "amount");
    amount.title = p.amount;
    cell(row, p.state, "state state-" + p.state);
    cell(row, p.delivery, "delivery");
    const buttons = cell(row, "");
    for (const a of actions[p.state] || []) {
      const b = document.createElement("button");
      b.textContent = a;
      b.onclick = () => act(p.out_trade_no, p.provider, a);
      buttons.append(b);
    }
  }
}
load();
setInterval(load, 1000);
</script>
</body>
</html>
)html";

}  // namespace

std::string SandboxPage() { return std::string(kPage); }

std::string QrSvg(std::string_view text) {
  const std::string s(text);
  QrPtr qr(QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!qr) return {};
  const int n = qr->width;
  const int quiet = 4;
  const int size = n + 2 * quiet;
  std::string path;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // The low bit of each module byte says dark.
      if (qr->data[y * n + x] & 1) {
        path += "M" + std::to_string(x + quiet) + " " + std::to_string(y + quiet) + "h1v1h-1z";
      }
    }
  }
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(size) + " " +
         std::to_string(size) + "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>" +
         "<path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

}  // namespace paysvc::sandbox
