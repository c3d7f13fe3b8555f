// The sandbox's page in headless Chromium: the payment's row shows its QR
// code and state; "pay" sends the notification, after which the row reads
// paid and delivered. Then a web payment's cashier page: its "pay" button
// pays it, and its link leads back to the sandbox's page, where it reads
// paid. Exits 0 when every step held.
//   PAYSVC_PLAYWRIGHT  the playwright-core folder     PAYSVC_CHROMIUM  the browser
//   PAYSVC_PAGE_URL    the sandbox's page             PAYSVC_TRADE_NO  the payment to pay
//   PAYSVC_CASHIER_URL the web payment's URL          PAYSVC_CASHIER_TRADE_NO  its out_trade_no
"use strict";

const assert = require("node:assert/strict");
const { chromium } = require(process.env.PAYSVC_PLAYWRIGHT);

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(name + " is not set");
  return v;
};
const tradeNo = env("PAYSVC_TRADE_NO");

async function main() {
  const browser = await chromium.launch({ executablePath: env("PAYSVC_CHROMIUM"), headless: true });
  try {
    const page = await browser.newPage();
    page.on("pageerror", (e) => { throw e; });
    await page.goto(env("PAYSVC_PAGE_URL"));
    const row = page.locator(`tr[data-trade-no="${tradeNo}"]`);
    await row.waitFor({ timeout: 10000 });
    assert.equal(await row.locator("td.state").textContent(), "created");

    // The QR code is a picture the browser could draw, of the payment's code URL.
    const qr = row.locator("td.qr img");
    await page.waitForFunction((no) => {
      const img = document.querySelector(`tr[data-trade-no="${no}"] td.qr img`);
      return img && img.complete && img.naturalWidth > 0;
    }, tradeNo, { timeout: 10000 });
    assert.match(await qr.getAttribute("alt"), new RegExp("^https://qr\\.alipay\\.com/.*" + tradeNo + "$"));
    const svg = await page.evaluate(async (src) => (await fetch(src)).text(), await qr.getAttribute("src"));
    assert.match(svg, /^<svg [^>]*viewBox="0 0 \d+ \d+"/);

    await row.locator("button", { hasText: "pay" }).click();
    await page.waitForFunction((no) => {
      const r = document.querySelector(`tr[data-trade-no="${no}"]`);
      return r && r.querySelector("td.state").textContent === "paid" &&
        r.querySelector("td.delivery").textContent === "delivered";
    }, tradeNo, { timeout: 20000 });
    // A paid payment offers a refund only.
    assert.deepEqual(await row.locator("button").allTextContents(), ["refund"]);
    // Amounts in yuan whichever provider, with the application and the time.
    assert.equal(await row.locator("td.amount").textContent(), "12.50");
    assert.equal(await row.locator("td.project").textContent(), tradeNo.slice(0, tradeNo.lastIndexOf("_")));
    assert.match(await row.locator("td.created").textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);

    // The cashier of a web payment: pay and cancel, and the way back.
    const cashierNo = env("PAYSVC_CASHIER_TRADE_NO");
    await page.goto(env("PAYSVC_CASHIER_URL"));
    assert.equal(await page.locator("#out_trade_no").textContent(), cashierNo);
    assert.deepEqual(await page.locator("form button").allTextContents(), ["pay", "cancel"]);
    assert.equal(new URL(await page.locator("a#back").getAttribute("href")).origin, new URL(env("PAYSVC_PAGE_URL")).origin);
    await page.locator("form button", { hasText: "pay" }).click();
    await page.locator("#result").waitFor({ timeout: 10000 });
    assert.match(await page.locator("#result").textContent(), new RegExp("^pay " + cashierNo));
    await page.locator("a#back").click();
    await page.waitForFunction((no) => {
      const r = document.querySelector(`tr[data-trade-no="${no}"]`);
      return r && r.querySelector("td.state").textContent === "paid";
    }, cashierNo, { timeout: 20000 });
    // Newest first: the web payment came after the QR code's.
    const order = await page.locator("tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.tradeNo));
    assert.ok(order.indexOf(cashierNo) < order.indexOf(tradeNo), order.join(" "));
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
