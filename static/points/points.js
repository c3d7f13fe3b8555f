// The pay point page: lists, creates, edits and deletes pay points through
// the service's /pay/point endpoints and shows their error texts unchanged.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  // Relative to this page, so that a path prefix in front of the service keeps working.
  const api = (path) => new URL("../../pay/point/" + path, location.href).toString();
  const state = { page: 1, size: 10, total: 0, project: "" };

  function cookie(name) {
    for (const part of document.cookie.split(";")) {
      const eq = part.indexOf("=");
      if (eq > 0 && part.slice(0, eq).trim() === name) return decodeURIComponent(part.slice(eq + 1).trim());
    }
    return "";
  }

  // The field wins; otherwise a readable "token" cookie of the login. The
  // service's own "jwt" cookie, when there is one, goes along by itself.
  function authHeaders() {
    const token = $("token").value.trim() || cookie("token");
    return token ? { Authorization: "Bearer " + token } : {};
  }

  function show(text, isError) {
    const m = $("message");
    m.textContent = text;
    m.className = isError ? "error" : "ok";
  }

  // The envelope's result, or an Error carrying the service's own text.
  async function call(method, path, body) {
    const init = { method, headers: method === "POST" ? authHeaders() : {} };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const res = await fetch(api(path), init);
    const text = await res.text();
    let env;
    try {
      env = JSON.parse(text);
    } catch (e) {
      throw new Error("HTTP " + res.status + ": " + text);
    }
    if (!env || typeof env.errorNo !== "number") throw new Error("HTTP " + res.status + ": " + text);
    if (env.errorNo !== 200) {
      const err = new Error(env.errorDesc);
      err.errorNo = env.errorNo;
      throw err;
    }
    return env.result;
  }

  // A rule or type is {"Key","Value"} in a point's JSON and {"key","value"}
  // as the list gives the stored document.
  function pairsText(list) {
    return (list || []).filter((p) => p).map((p) => (p.Key ?? p.key ?? "") + "=" + (p.Value ?? p.value ?? "")).join("\n");
  }

  function parsePairs(text) {
    const out = [];
    for (const line of text.split("\n")) {
      if (!line.trim()) continue;
      const eq = line.indexOf("=");
      out.push(eq < 0 ? { Key: line.trim(), Value: "" } : { Key: line.slice(0, eq).trim(), Value: line.slice(eq + 1).trim() });
    }
    return out;
  }

  function cell(row, text) {
    const td = document.createElement("td");
    td.textContent = text === undefined || text === null ? "" : String(text);
    row.appendChild(td);
    return td;
  }

  function render(result) {
    const body = $("points").tBodies[0];
    body.replaceChildren();
    for (const p of result.list || []) {
      const row = document.createElement("tr");
      row.dataset.id = p._id;
      cell(row, p._id);
      cell(row, p.project);
      cell(row, p.productName);
      cell(row, p.level);
      cell(row, p.price);
      cell(row, p.sort);
      cell(row, pairsText(p.rules));
      cell(row, pairsText(p.types));
      cell(row, p.updateTime);
      const actions = cell(row, "");
      const edit = document.createElement("button");
      edit.type = "button";
      edit.textContent = "Edit";
      edit.className = "edit";
      edit.addEventListener("click", () => startEdit(p._id));
      const del = document.createElement("button");
      del.type = "button";
      del.textContent = "Delete";
      del.className = "delete";
      del.addEventListener("click", () => remove(p._id, p.productName));
      actions.append(edit, del);
      body.appendChild(row);
    }
    state.total = result.total || 0;
    const pages = Math.max(1, Math.ceil(state.total / state.size));
    $("page-info").textContent = "page " + state.page + " of " + pages + " (" + state.total + " pay points)";
    $("prev").disabled = state.page <= 1;
    $("next").disabled = state.page >= pages;
  }

  // Lists asked for one after another may be answered out of order: only the
  // latest one asked for is shown.
  let listsAsked = 0;
  async function list() {
    const params = new URLSearchParams({ page: String(state.page), size: String(state.size) });
    if (state.project) params.set("query", JSON.stringify({ project: state.project }));
    const asked = ++listsAsked;
    try {
      const result = await call("GET", "list?" + params.toString());
      if (asked === listsAsked) render(result);
    } catch (e) {
      if (asked === listsAsked) show(e.message, true);
    }
  }

  function resetForm() {
    $("point").reset();
    $("point-id").value = "";
    $("form-title").textContent = "New pay point";
    $("save").textContent = "Create";
  }

  async function startEdit(id) {
    try {
      const p = await call("GET", "detail/" + encodeURIComponent(id));
      $("point-id").value = p._id;
      $("point-project").value = p.project || "";
      $("point-productName").value = p.productName || "";
      $("point-level").value = p.level ?? "";
      $("point-price").value = p.price ?? "";
      $("point-sort").value = p.sort ?? "";
      $("point-rules").value = pairsText(p.rules);
      $("point-types").value = pairsText(p.types);
      $("form-title").textContent = "Edit pay point " + p._id;
      $("save").textContent = "Save";
    } catch (e) {
      show(e.message, true);
    }
  }

  // Fields left empty are not sent: an update keeps what it does not carry.
  function formPoint() {
    const p = {};
    const text = (id, key) => {
      const v = $(id).value.trim();
      if (v) p[key] = v;
    };
    const number = (id, key) => {
      const v = $(id).value.trim();
      if (v !== "") p[key] = Number(v);
    };
    if ($("point-id").value) p._id = $("point-id").value;
    text("point-project", "project");
    text("point-productName", "productName");
    number("point-level", "level");
    number("point-price", "price");
    number("point-sort", "sort");
    const rules = parsePairs($("point-rules").value);
    const types = parsePairs($("point-types").value);
    if (rules.length) p.rules = rules;
    if (types.length) p.types = types;
    return p;
  }

  async function save(event) {
    event.preventDefault();
    const p = formPoint();
    try {
      if (p._id) {
        const r = await call("POST", "update", p);
        show("updated " + p._id + " (matched " + r.MatchedCount + ", modified " + r.ModifiedCount + ")", false);
      } else {
        const id = await call("POST", "create", p);
        show("created " + id, false);
      }
      resetForm();
      await list();
    } catch (e) {
      show(e.message, true);
    }
  }

  async function remove(id, name) {
    if (!confirm("Delete the pay point " + (name || id) + "?")) return;
    try {
      const r = await call("POST", "delete/" + encodeURIComponent(id));
      show("deleted " + id + " (" + r.DeletedCount + ")", false);
      await list();
    } catch (e) {
      show(e.message, true);
    }
  }

  // An address ending in "#token=<token>" (what ./scripts/run prints) fills
  // the field; the fragment never reaches a server or a Referer, and it is
  // taken off the address bar so that the token is not bookmarked with it.
  function tokenFromAddress() {
    const token = new URLSearchParams(location.hash.slice(1)).get("token");
    if (!token) return;
    $("token").value = token;
    history.replaceState(null, "", location.pathname + location.search);
    $("token-source").textContent = "the token came with the page's address";
  }

  document.addEventListener("DOMContentLoaded", () => {
    tokenFromAddress();
    if (!$("token").value && (cookie("token") || cookie("jwt"))) $("token-source").textContent = "the login cookie is used when the field is empty";
    $("filter").addEventListener("submit", (event) => {
      event.preventDefault();
      state.project = $("filter-project").value.trim();
      state.size = Number($("page-size").value);
      state.page = 1;
      list();
    });
    $("prev").addEventListener("click", () => {
      state.page = Math.max(1, state.page - 1);
      list();
    });
    $("next").addEventListener("click", () => {
      state.page += 1;
      list();
    });
    $("point").addEventListener("submit", save);
    $("cancel").addEventListener("click", resetForm);
    list();
  });
})();
