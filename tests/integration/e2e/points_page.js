// The pay point page in headless Chromium against the running service: a
// refused token shows the service's 401 text, then create, list with paging
// and the project filter, edit and delete, with the token from the field and
// from the login cookie and from the address ./scripts/run prints, all under
// the page's Content-Security-Policy with no violation; a form on another
// site that posts a delete with the login cookie is refused, and the point
// stays. Exits 0 when every step held.
//   PAYSVC_PLAYWRIGHT  the playwright-core folder     PAYSVC_CHROMIUM  the browser
//   PAYSVC_PAGE_URL    the page                       PAYSVC_PROJECT   a project of the test's own
//   PAYSVC_TOKEN       a token the service accepts    PAYSVC_FOREIGN_TOKEN  one signed with another key
//   PAYSVC_TOKEN_URL   the folder's address with "#token=" and a token of paysvc -token
"use strict";

const assert = require("node:assert/strict");
const http = require("node:http");
const { chromium } = require(process.env.PAYSVC_PLAYWRIGHT);

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(name + " is not set");
  return v;
};
const pageUrl = env("PAYSVC_PAGE_URL");
const token = env("PAYSVC_TOKEN");
const foreignToken = env("PAYSVC_FOREIGN_TOKEN");
const project = env("PAYSVC_PROJECT");
const tokenUrl = env("PAYSVC_TOKEN_URL");
const other = project + "-other";

// The status line once it reads exactly text.
async function expectMessage(page, text) {
  await page.waitForFunction((want) => document.getElementById("message").textContent === want, text, { timeout: 10000 })
    .catch(async () => {
      throw new Error("message is " + JSON.stringify(await page.textContent("#message")) + ", want " + JSON.stringify(text));
    });
}

async function rows(page) {
  return page.$$eval("#points tbody tr", (trs) => trs.map((tr) => Array.from(tr.cells, (td) => td.textContent)));
}

async function listProject(page, name, size) {
  await page.fill("#filter-project", name);
  if (size) await page.selectOption("#page-size", String(size));
  await page.click("#filter button[type=submit]");
  await page.waitForFunction((n) => {
    const trs = document.querySelectorAll("#points tbody tr");
    return trs.length > 0 && Array.from(trs).every((tr) => tr.cells[1].textContent === n);
  }, name, { timeout: 10000 });
}

async function createThroughForm(page, fields) {
  for (const [id, value] of Object.entries(fields)) await page.fill("#point-" + id, value);
  // The previous creation's message may still be shown: wait for this one's.
  const before = await page.textContent("#message");
  await page.click("#save");
  await page.waitForFunction((prev) => {
    const text = document.getElementById("message").textContent;
    return text !== prev && /^created [0-9a-f]{24}$/.test(text);
  }, before, { timeout: 10000 });
  return (await page.textContent("#message")).slice("created ".length);
}

// Another site: a page whose form posts to target as soon as it loads.
function startForeignSite(target) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end('<!doctype html><form id="f" method="POST" action="' + target + '"></form>' +
      "<script>document.getElementById('f').submit();</script>");
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Every violation of the page's Content-Security-Policy, recorded in the page.
async function watchPolicy(page) {
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
  });
}

async function expectNoViolation(page) {
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
}

async function main() {
  const browser = await chromium.launch({
    executablePath: env("PAYSVC_CHROMIUM"),
    headless: true,
    args: [
      // The other site has a name of its own, on this machine.
      "--host-resolver-rules=MAP foreign.test 127.0.0.1",
      // A cookie without SameSite goes along with another site's POST, as in
      // browsers that do not default it to Lax: the service cannot know how
      // the login set it.
      "--disable-features=SameSiteByDefaultCookies,CookiesWithoutSameSiteMustBeSecure",
    ],
  });
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    page.on("dialog", (d) => d.accept());
    page.on("pageerror", (e) => { throw e; });
    await watchPolicy(page);
    const answer = await page.goto(pageUrl);
    assert.match(answer.headers()["content-security-policy"] || "", /frame-ancestors 'none'/);
    assert.equal(answer.headers()["x-frame-options"], "DENY");

    // No token anywhere, then one the service does not accept: its texts as they come.
    await page.fill("#point-project", project);
    await page.click("#save");
    await expectMessage(page, "cookie token is empty");
    assert.equal(await page.getAttribute("#message", "class"), "error");
    await page.fill("#token", foreignToken);
    await page.click("#save");
    await expectMessage(page, "signature is invalid");

    // Create through the form with the token in the field.
    await page.fill("#token", token);
    const first = await createThroughForm(page, {
      project, productName: "VIP month", level: "2", price: "19.9", sort: "1", rules: "days=30", types: "kind=vip",
    });
    // Eleven more in the project and one elsewhere, for paging and the filter.
    for (let k = 2; k <= 12; k++) {
      await createThroughForm(page, { project, productName: "point " + k, price: String(k), sort: String(k) });
    }
    await createThroughForm(page, { project: other, productName: "elsewhere", sort: "0" });

    // Page 1 of 2 by ascending sort, then page 2, only the project's points.
    await listProject(page, project, 10);
    let list = await rows(page);
    assert.equal(list.length, 10);
    assert.deepEqual(list[0].slice(0, 8), [first, project, "VIP month", "2", "19.9", "1", "days=30", "kind=vip"]);
    // A list asked for before the last point was stored may still be the one shown: wait for the later one.
    await page.waitForFunction(() => document.getElementById("page-info").textContent === "page 1 of 2 (12 pay points)",
      null, { timeout: 10000 }).catch(async () => {
      throw new Error("page info is " + JSON.stringify(await page.textContent("#page-info")) + ", want 12 pay points");
    });
    assert.equal(await page.isDisabled("#prev"), true);
    await page.click("#next");
    await page.waitForFunction(() => document.getElementById("page-info").textContent.startsWith("page 2 "));
    list = await rows(page);
    assert.deepEqual(list.map((r) => r[2]), ["point 11", "point 12"]);
    assert.equal(await page.isDisabled("#next"), true);

    // Edit: only the price changes; the rest stays as stored.
    await listProject(page, project, 10);
    await page.click(`#points tbody tr[data-id="${first}"] button.edit`);
    await page.waitForFunction((id) => document.getElementById("point-id").value === id, first);
    assert.equal(await page.inputValue("#point-productName"), "VIP month");
    await page.fill("#point-price", "29.9");
    await page.click("#save");
    await expectMessage(page, "updated " + first + " (matched 1, modified 1)");
    await page.waitForFunction((id) => {
      const tr = document.querySelector(`#points tbody tr[data-id="${id}"]`);
      return tr && tr.cells[4].textContent === "29.9";
    }, first);
    assert.deepEqual((await rows(page))[0].slice(0, 8), [first, project, "VIP month", "2", "29.9", "1", "days=30", "kind=vip"]);

    // Delete, confirmed in the dialog: gone from the list.
    await page.click(`#points tbody tr[data-id="${first}"] button.delete`);
    await expectMessage(page, "deleted " + first + " (1)");
    await page.waitForFunction(() => document.getElementById("page-info").textContent === "page 1 of 2 (11 pay points)");
    assert.equal(await page.$(`#points tbody tr[data-id="${first}"]`), null);

    // A second browser whose login left the "jwt" cookie: no field needed.
    const origin = new URL(pageUrl).origin;
    const logged = await browser.newContext();
    await logged.addCookies([{ name: "jwt", value: token, url: origin }]);
    const page2 = await logged.newPage();
    page2.on("dialog", (d) => d.accept());
    await watchPolicy(page2);
    await page2.goto(pageUrl);
    assert.equal(await page2.inputValue("#token"), "");
    const fromCookie = await createThroughForm(page2, { project: other, productName: "by cookie" });
    await listProject(page2, other);
    assert.ok((await rows(page2)).some((r) => r[0] === fromCookie));

    // Another site's form posts the delete; the browser sends the cookie
    // along (else the answer would be "cookie token is empty"), and the
    // service refuses it.
    const deleteUrl = new URL("../../pay/point/delete/" + fromCookie, pageUrl).toString();
    const foreign = await startForeignSite(deleteUrl);
    try {
      const attack = await logged.newPage();
      await attack.goto("http://foreign.test:" + foreign.address().port + "/");
      await attack.waitForURL(deleteUrl);
      const refused = JSON.parse(await attack.textContent("body"));
      assert.deepEqual(refused, {
        errorNo: 401,
        result: { status: 403, token: "cookie token is refused for a cross-site request" },
        errorDesc: "cookie token is refused for a cross-site request",
      });
      await attack.close();
    } finally {
      foreign.close();
    }
    await listProject(page2, other);
    assert.ok((await rows(page2)).some((r) => r[0] === fromCookie), "the point was deleted by another site");

    // The page itself still deletes it with the same cookie.
    await page2.click(`#points tbody tr[data-id="${fromCookie}"] button.delete`);
    await expectMessage(page2, "deleted " + fromCookie + " (1)");

    // A newcomer's click on the printed address: the folder's own address
    // serves the page, the token goes into the field and off the address bar.
    const fresh = await browser.newContext();
    const page3 = await fresh.newPage();
    page3.on("dialog", (d) => d.accept());
    page3.on("pageerror", (e) => { throw e; });
    await page3.goto(tokenUrl);
    assert.equal(await page3.inputValue("#token"), new URL(tokenUrl).hash.slice("#token=".length));
    assert.equal(page3.url(), tokenUrl.slice(0, tokenUrl.indexOf("#")));
    assert.equal(await page3.textContent("#token-source"), "the token came with the page's address");
    const byAddress = await createThroughForm(page3, { project: other, productName: "by address" });
    await listProject(page3, other);
    await page3.click(`#points tbody tr[data-id="${byAddress}"] button.delete`);
    await expectMessage(page3, "deleted " + byAddress + " (1)");
    await expectNoViolation(page);
    await expectNoViolation(page2);
    console.log("page: all steps passed");
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
