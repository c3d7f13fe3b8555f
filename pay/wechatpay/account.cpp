/*
 * Turns the provider-neutral requests of pay::Provider into WeChat Pay calls for both the direct
 * merchant and the partner, and turns the answers back into reports. One class serves both
 * accounts: its mode picks the member names, the client method and the merchant ids at each step.
 * A call goes through the same stages: check the request, build the body or query, check the
 * client and the context, send with the time that is left, then separate a missing answer from a
 * refusal and read the rest. Notifications take the opposite path, verified first and decrypted
 * after. PlanAccount ties an account to its configuration check and its build.
 */
#include "pay/wechatpay/account.hpp"

#include <ctime>

#include "log/logger.hpp"
#include "pay/wechatpay/notify.hpp"
#include "pay/wechatpay/refusal.hpp"
#include "pay/wechatpay/report.hpp"
#include "utils/json.hpp"
#include "utils/printer.hpp"
#include "utils/time.hpp"

namespace paysvc::pay::wechatpay {
namespace json = boost::json;
namespace {

// Only an absent number becomes null; a present 0 is sent as 0.
json::value OrNull(const std::optional<int32_t>& v) { return v ? json::value(*v) : json::value(nullptr); }

// The refund body, members in the provider's documented order; numbers the
// request lacks are null.
json::object RefundBody(const RefundRequest& r, std::string_view notify_url) {
  json::object goods;
  // The caller must have set Goods.Id: value() throws std::bad_optional_access on none, so that
  // case does not come back as an error result.
  goods["merchant_goods_id"] = r.Goods.Id.value();
  goods["goods_name"] = r.Goods.Name;
  goods["unit_price"] = OrNull(r.Goods.UnitPrice);
  goods["refund_amount"] = OrNull(r.Goods.RefundAmount);
  goods["refund_quantity"] = OrNull(r.Goods.Quantity);

  json::object amount;
  amount["total"] = OrNull(r.TotalFen);
  amount["currency"] = "CNY";
  amount["refund"] = OrNull(r.AmountFen);

  json::object body;
  body["out_trade_no"] = r.OutTradeNo;
  // The same id RefundQuery later asks by, so a caller must keep it to learn the refund's outcome.
  body["out_refund_no"] = r.Id;
  body["reason"] = r.Reason;
  body["notify_url"] = notify_url;
  body["amount"] = std::move(amount);
  body["goods_detail"] = json::array{std::move(goods)};
  return body;
}

// type is one of H5SceneType's texts, or the "Wap" that Open falls back to.
json::object H5SceneInfo(std::string_view payer_ip, std::string_view type) {
  return json::object{{"payer_client_ip", payer_ip}, {"h5_info", json::object{{"type", type}}}};
}

// A text member of a verified answer; a missing one is the provider's fault
// and must not pass for an empty success.
utils::Result<std::string> AnswerText(const Answer& answer, std::string_view key) {
  const auto* v = answer.Response.if_contains(key);
  // A member of another type, null included, fails like a missing one; an empty string passes.
  if (v == nullptr || !v->is_string()) return utils::Fail("the WeChat Pay answer carries no " + std::string(key));
  return std::string(v->as_string());
}

std::string Quoted(std::string_view s) { return utils::Sprintf("%q", s); }

// Holds no state that changes after construction. The client and the ids can be missing
// independently: without a client nothing is sent, while Ids and HasSettings still answer from the
// configuration record.
class Account final : public Provider {
 public:
  Account(int32_t mode, AccountSettings s) : mode_(mode), s_(std::move(s)) {}

  AccountKey Key() const override { return {WECHATPAY, mode_}; }
  std::string_view Name() const override { return partner() ? "multi_wechatpay" : "single_wechatpay"; }
  bool Built() const override { return s_.client != nullptr; }
  utils::Result<void> Ready() const override {
    if (!s_.client) return utils::Fail("client not built");
    return s_.client->Usable();
  }
  PaymentIds Ids(std::string_view payer_app_id) const override {
    // Without a record both ids are empty, which is no error here; HasSettings is what reports it.
    if (!s_.ids) return {};
    // A direct order made for a mini-program or an app is reported under its id.
    if (!partner() && !payer_app_id.empty()) return {std::string(payer_app_id), s_.ids->MchId};
    return {s_.ids->AppId, s_.ids->MchId};
  }
  std::string SellerIdOf(const SubMerchant& s) const override { return s.WechatSellerId; }
  // A partner refund names the configured sub-merchant.
  bool RefundsActForSeller() const override { return false; }
  utils::Result<void> HasSettings() const override {
    if (s_.ids) return utils::Ok();
    return utils::Fail(std::string("no ") + (partner() ? "multi" : "single") + "-merchant payment settings for the shop " +
                       s_.shop);
  }

  utils::Result<Opened> Open(const utils::Context& ctx, const Opening& o) const override {
    // The ids are dereferenced below, so this must come first. The checks of the request follow,
    // before any body is built: a wrong method, a missing openid or a missing sub-merchant is
    // reported even when the client was not built.
    if (auto ok = HasSettings(); !ok) return std::unexpected(ok.error());
    const bool jsapi = o.Method == "jsapi", app = o.Method == "app", h5 = o.Method == "h5";
    if (!jsapi && !app && !h5 && o.Method != "native") return utils::Fail("the WeChat Pay account has no method " + o.Method);
    if (jsapi && o.PayerOpenId.empty()) return utils::Fail(std::string(kNoPayerOpenId));
    if (partner() && o.Seller == nullptr) return utils::Fail("a partner order names no sub-merchant");
    const AccountIds& ids = *s_.ids;

    json::object body;
    std::string app_id;
    std::string partner_id;
    if (partner()) {
      // payer.AppId: the sub-merchant's own mini-program or app; its openids are under that id.
      const std::string& sub_appid = o.Method == "native" ? std::string() : o.PayerAppId;
      body["sp_appid"] = ids.AppId;
      body["sp_mchid"] = ids.MchId;
      if (!sub_appid.empty()) body["sub_appid"] = sub_appid;
      body["sub_mchid"] = o.Seller->WechatSellerId;
      // Not a member of the partner's body: it is kept for the payment parameters at the end,
      // which must name the app the payer pays in, the sub-merchant's own if given and the
      // provider's otherwise.
      app_id = o.PayerAppId.empty() ? ids.AppId : o.PayerAppId;
      partner_id = o.Seller->WechatSellerId;
    } else {
      // A mini-program or a mobile app has an app id of its own.
      app_id = o.PayerAppId.empty() || o.Method == "native" ? ids.AppId : o.PayerAppId;
      body["appid"] = app_id;
      body["mchid"] = ids.MchId;
    }
    body["description"] = o.Description;
    body["out_trade_no"] = o.OutTradeNo;
    body["time_expire"] = TimeExpire();
    body["notify_url"] = ids.NotifyUrl;
    body["amount"] = json::object{{"total", o.AmountFen}, {"currency", "CNY"}};
    if (jsapi) {
      // An openid is valid only under the app id it was issued for, so the member name must follow
      // the ids chosen above: "openid" for a direct order, "sub_openid" when sub_appid was sent,
      // "sp_openid" when only sp_appid was.
      const char* who = !partner() ? "openid" : o.PayerAppId.empty() ? "sp_openid" : "sub_openid";
      body["payer"] = json::object{{who, o.PayerOpenId}};
    }
    // A partner's QR order is an H5 one when the payer's page says which kind it is.
    const auto scene = h5 ? std::optional<std::string>(H5SceneType(o.PayerOs).value_or("Wap"))
                       : o.Method == "native" && partner() ? H5SceneType(o.PayerOs)
                                                           : std::nullopt;
    if (scene) body["scene_info"] = H5SceneInfo(o.PayerIp, *scene);

    auto c = Usable(ctx);
    if (!c) return std::unexpected(c.error());
    // Read just before the call, so that the time spent so far is not granted to the provider
    // again.
    const CallOptions opts{ctx.Remaining()};
    // The partner's branch tests scene where the direct one tests h5, because a partner's "native"
    // order with a scene must go to the H5 endpoint too. Just one branch runs, so body is moved
    // once.
    auto answer = partner() ? (jsapi  ? s_.client->PartnerTransactionJsapi(std::move(body), opts)
                               : app  ? s_.client->PartnerTransactionApp(std::move(body), opts)
                               : scene ? s_.client->PartnerTransactionH5(std::move(body), opts)
                                       : s_.client->PartnerTransactionNative(std::move(body), opts))
                            : (jsapi  ? s_.client->TransactionJsapi(std::move(body), opts)
                               : app  ? s_.client->TransactionApp(std::move(body), opts)
                               : h5   ? s_.client->TransactionH5(std::move(body), opts)
                                      : s_.client->TransactionNative(std::move(body), opts));
    if (!answer) return std::unexpected(answer.error());
    // Two kinds of failure: above, the call gave no answer and its error passes on unchanged; here
    // the provider did answer, and a nonzero Code becomes the error made by Refused.
    if (answer->Code != 0) return std::unexpected(Refused(*answer));
    if (o.Method == "native") {
      // The member must match the endpoint used above: an H5 order answers with h5_url, a Native
      // one with code_url.
      auto text = AnswerText(*answer, scene ? "h5_url" : "code_url");
      if (!text) return std::unexpected(text.error());
      return Opened{json::value(*text), DebugForm(*answer)};
    }
    if (h5) {
      auto url = AnswerText(*answer, "h5_url");
      if (!url) return std::unexpected(url.error());
      return Opened{json::value(*url), DebugForm(*answer)};
    }
    // Only "jsapi" and "app" get this far. Their answer is a prepay_id, which the client turns
    // into the parameters object the device needs.
    auto prepay_id = AnswerText(*answer, "prepay_id");
    if (!prepay_id) return std::unexpected(prepay_id.error());
    auto params = jsapi ? s_.client->JsapiPayParams(app_id, *prepay_id)
                        : s_.client->AppPayParams(app_id, partner() ? partner_id : s_.client->MchId(), *prepay_id);
    if (!params) return std::unexpected(params.error());
    return Opened{json::value(std::move(*params)), DebugForm(*answer)};
  }

  utils::Result<TradeAnswer> Query(const utils::Context& ctx, const TradeRef& t) const override {
    auto c = Usable(ctx);
    if (!c) return std::unexpected(c.error());
    // Must stay ahead of the call, which reads the id through t.Seller. A direct account ignores
    // Seller.
    if (partner() && t.Seller == nullptr) return utils::Fail("a partner order names no sub-merchant");
    const CallOptions opts{ctx.Remaining()};
    auto answer = partner() ? s_.client->PartnerQueryOrderByOutTradeNo(t.OutTradeNo, t.Seller->WechatSellerId, opts)
                            : s_.client->QueryOrderByOutTradeNo(t.OutTradeNo, opts);
    if (!answer) return std::unexpected(answer.error());
    if (answer->Code != 0) return std::unexpected(Refused(*answer));
    auto r = TransactionReport(answer->Response);
    if (!r) return std::unexpected(r.error());
    return TradeAnswer{r->Outcome, r->Facts.TradeNo, r->Facts};
  }

  utils::Result<void> Close(const utils::Context& ctx, const TradeRef& t) const override {
    auto c = Usable(ctx);
    if (!c) return std::unexpected(c.error());
    if (partner() && t.Seller == nullptr) return utils::Fail("a partner order names no sub-merchant");
    const CallOptions opts{ctx.Remaining()};
    // The partner has to say whose order it closes; a direct close needs only the trade number.
    auto answer = partner() ? s_.client->PartnerCloseOrder(t.OutTradeNo, BodyMap{{"sub_mchid", t.Seller->WechatSellerId}},
                                                           opts)
                            : s_.client->TransactionCloseOrder(t.OutTradeNo, opts);
    if (!answer) return std::unexpected(answer.error());
    if (answer->Code != 0) return std::unexpected(Refused(*answer));
    return utils::Ok();
  }

  utils::Result<RefundAnswer> Refund(const utils::Context& ctx, const RefundRequest& r) const override {
    if (auto ok = HasSettings(); !ok) return std::unexpected(ok.error());
    json::object body;
    // Set before the loop so that it stays the first member: a JSON object keeps insertion order.
    // The id comes from the configuration, and r.Seller is not read.
    if (partner()) body["sub_mchid"] = s_.ids->SubMchId;
    for (auto& m : RefundBody(r, s_.ids->NotifyUrl)) body[m.key()] = m.value();
    // Called before the client and context check, so the body is shown even for a refund that is
    // then not sent.
    if (r.ShowBody) r.ShowBody(body);
    auto c = Usable(ctx);
    if (!c) return std::unexpected(c.error());
    auto answer = s_.client->Refund(std::move(body), CallOptions{ctx.Remaining()});
    if (!answer) return std::unexpected(answer.error());
    if (answer->Code != 0) return std::unexpected(Refused(*answer));
    // A missing or non-text status leaves kUnknown, and a missing refund_id an empty number;
    // neither makes the call fail, since the provider accepted the request.
    RefundAnswer a;
    if (const auto* v = answer->Response.if_contains("status"); v != nullptr && v->is_string()) {
      a.Report = ledger::WechatRefundStatus(v->as_string());
    }
    if (const auto* v = answer->Response.if_contains("refund_id"); v != nullptr && v->is_string()) {
      a.RefundNo = std::string(v->as_string());
    }
    return a;
  }

  utils::Result<RefundQueried> RefundQuery(const utils::Context& ctx, const RefundRequest& r) const override {
    QueryParams query;
    if (partner()) {
      // The sub-merchant the refund was asked under, as the refund call names it.
      if (auto ok = HasSettings(); !ok) return std::unexpected(ok.error());
      query.emplace_back("sub_mchid", s_.ids->SubMchId);
    }
    auto c = Usable(ctx);
    if (!c) return std::unexpected(c.error());
    auto answer = s_.client->RefundQuery(r.Id, query, CallOptions{ctx.Remaining()});
    if (!answer) return std::unexpected(answer.error());
    if (answer->Code != 0) return std::unexpected(Refused(*answer));
    RefundQueried out;
    // Set first so that the caller can still match the result to its refund when the answer cannot
    // be read; a report that is read replaces all the facts, Id included.
    out.Facts.Id = r.Id;
    if (const auto* v = answer->Response.if_contains("status"); v != nullptr && v->is_string()) {
      out.Status = std::string(v->as_string());
    }
    // Three outcomes: an answer that cannot be read, one that names no refund, and a report. The
    // first two still return a result, with the reason in Unread and Outcome at kUnknown.
    auto rep = RefundReport(answer->Response);
    if (!rep) {
      out.Unread = rep.error().text;
    } else if (!*rep) {
      out.Unread = "the refund query's answer names no refund";
    } else {
      out.Outcome = (*rep)->Outcome;
      out.Facts = std::move((*rep)->Facts);
    }
    return out;
  }

  utils::Result<Notice> Verify(const Notification& n) const override {
    auto header = [&](const char* name) {
      // The lookup is exact, case included, so the caller must store the headers under the
      // spellings used below. A missing header is read as empty text.
      auto it = n.Headers.find(name);
      return it == n.Headers.end() ? std::string() : it->second;
    };
    auto parsed = ParseNotifyRequest(n.Body, header("Wechatpay-Timestamp"), header("Wechatpay-Nonce"),
                                     header("Wechatpay-Signature"), header("Wechatpay-Serial"),
                                     header("Wechatpay-Signature-Type"));
    if (!parsed) return std::unexpected(parsed.error());
    if (!s_.client) return utils::Fail("no wechat pay client to verify the notification");
    // The signature is checked before anything in the body is decrypted or believed. This failure
    // gets its own code so that callers can tell it from a notification that verified but could
    // not be read.
    if (auto ok = s_.client->VerifySign(parsed->Sign); !ok) return utils::Fail(ok.error().text, kBadNotifySignature);
    if (!parsed->Resource) return utils::Fail("the notification carries no resource");
    if (!s_.ids) {
      return utils::Fail(std::string("no ") + (partner() ? "multi-merchant" : "single-merchant") +
                         " payment settings for the shop");
    }
    // The key comes from the account's record, not from the client, hence the separate check of
    // ids above.
    auto plain = DecryptNotifyResource(s_.ids->ApiV3Key, *parsed->Resource);
    if (!plain) return std::unexpected(plain.error());
    auto record = utils::ParseJson(*plain);
    if (!record) return std::unexpected(record.error());
    const json::object* obj = record->if_object();
    if (obj == nullptr) return utils::Fail("the decrypted resource is not a JSON object");
    auto refund = RefundReport(*obj);
    if (!refund) return std::unexpected(refund.error());
    Notice out;
    if (*refund) {
      out.RefundOutcome = (*refund)->Outcome;
      out.RefundFacts = std::move((*refund)->Facts);
    }
    // Read for a refund notification too. A failure here is carried inside Payment and does not
    // fail Verify, so a caller has to look at RefundOutcome and at Payment's own error.
    out.Payment = TransactionReport(*obj);
    return out;
  }

 private:
  // Any mode other than MULTI behaves as the direct account.
  bool partner() const { return mode_ == MULTI; }
  // The last check before each call. A missing client is reported ahead of a context that is
  // cancelled or past its deadline.
  utils::Result<void> Usable(const utils::Context& ctx) const {
    if (!s_.client) {
      return utils::Fail(partner() ? "the multi-merchant WeChat Pay client is not available"
                                   : "the single-merchant WeChat Pay client is not available");
    }
    return ctx.Err();
  }

  int32_t mode_;
  AccountSettings s_;
};

}  // namespace

std::string TimeExpire(std::chrono::system_clock::time_point now) {
  // Fractions are dropped before the ten minutes are added: 12:00:00.750 gives 12:10:00. The
  // offset below is taken at that later moment, so it is right across a clock change.
  const auto at = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::minutes(10);
  const std::time_t secs = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return utils::FormatRfc3339(utils::Time::FromUnix(secs, 0, static_cast<int32_t>(tm.tm_gmtoff)));
}

// The match is exact, "andriod" included, which is how Opening::PayerOs spells it; an empty or
// other text gives none, and Open decides what that means for each method.
std::optional<std::string> H5SceneType(std::string_view os) {
  if (os == "iphone") return "iOS";
  if (os == "andriod") return "Android";
  if (os == "wap") return "Wap";
  return std::nullopt;
}

std::string DebugForm(const Answer& a) {
  utils::JsonWriter w(false);
  w.Value(json::value(a.Response));
  return "wechatpay.Answer{Code:" + std::to_string(a.Code) + ", Error:" + Quoted(a.Error) + ", Response:" + w.Take() +
         ", RequestId:" + Quoted(a.RequestId) + "}";
}

std::shared_ptr<const Provider> NewAccount(int32_t mode, AccountSettings settings) {
  return std::make_shared<Account>(mode, std::move(settings));
}

AccountPlan PlanAccount(int32_t mode, std::string field, std::string list, std::string shop,
                        std::optional<Settings> settings, std::optional<AccountIds> ids) {
  AccountPlan plan;
  plan.Key = {WECHATPAY, mode};
  plan.Field = field;
  plan.Check = PlanCheck(field, list, shop, settings);
  // Captures copies, so the plan can outlive the arguments and be built more than once.
  plan.Build = [mode, settings, ids, shop] {
    Registry::Entry e;
    // Without a record for the shop there is nothing to build the client
    // from; that is logged like any other missing setting.
    if (!settings) log::Error(kMissingInitParameter);
    if (settings) e.Wechat = NewClient(*settings);
    // Made even when e.Wechat is null, so that the registry still finds the account and its calls
    // fail with their own text. Unbuilt shares the ids and the shop and differs only in having no
    // client.
    e.Account = NewAccount(mode, {e.Wechat, ids, shop});
    e.Unbuilt = NewAccount(mode, {nullptr, ids, shop});
    return e;
  };
  return plan;
}

}  // namespace paysvc::pay::wechatpay
