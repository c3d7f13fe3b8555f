#include "pay/alipay/account.hpp"

#include "pay/alipay/errors.hpp"
#include "pay/alipay/report.hpp"
#include "log/logger.hpp"
#include "utils/money.hpp"
#include "utils/printer.hpp"

namespace paysvc::pay::alipay {
namespace {

// The Alipay methods a payer's device completes with Alipay itself: the
// product code each is sold under, and whether a browser is sent to it.
struct DeviceMethod {
  std::string_view Method;
  std::string_view ProductCode;
  bool Browser;
};
constexpr DeviceMethod kDeviceMethods[] = {
    {"alipay.trade.app.pay", "QUICK_MSECURITY_PAY", false},
    {"alipay.trade.wap.pay", "QUICK_WAP_WAY", true},
    {"alipay.trade.page.pay", "FAST_INSTANT_TRADE_PAY", true},
};
constexpr std::string_view kPrecreate = "alipay.trade.precreate";

class Account final : public Provider {
 public:
  Account(int32_t mode, AccountSettings s) : mode_(mode), s_(std::move(s)) {}

  AccountKey Key() const override { return {ALIPAY, mode_}; }
  std::string_view Name() const override { return multi() ? "multi_alipay" : "single_alipay"; }
  bool Built() const override { return s_.client != nullptr; }
  utils::Result<void> Ready() const override {
    if (!s_.client) return utils::Fail("client not built");
    return utils::Ok();
  }

  utils::Result<void> HasSettings() const override { return utils::Ok(); }
  PaymentIds Ids(std::string_view) const override { return {s_.app_id, ""}; }
  std::string SellerIdOf(const SubMerchant& s) const override { return s.AlipaySellerId; }
  // The trade is the sub-merchant's: only its authorization can act on it.
  bool RefundsActForSeller() const override { return multi(); }

  utils::Result<Opened> Open(const utils::Context& ctx, const Opening& o) const override {
    if (o.Method == kPrecreate) return Precreate(ctx, o);
    const DeviceMethod* m = nullptr;
    for (const auto& d : kDeviceMethods) {
      if (d.Method == o.Method) m = &d;
    }
    if (m == nullptr) return utils::Fail("the Alipay account has no method " + o.Method);
    if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
    if (!s_.client) return utils::Fail(absent());
    if (m->Browser && s_.client->ReturnUrl().empty()) {
      return utils::Fail(std::string(multi() ? "the multi" : "the single") +
                         "-merchant Alipay account has no ReturnUrl: a web payment needs the page the payer returns to");
    }
    BodyMap bm;
    bm.Set("subject", o.Description)
        .Set("out_trade_no", o.OutTradeNo)
        .Set("total_amount", FenYuan(o.AmountFen))
        .Set("product_code", m->ProductCode)
        .Set("timeout_express", "10m");
    auto call = Options(ctx, o.Seller);
    if (!call) return std::unexpected(call.error());
    if (o.Seller != nullptr) bm.Set("seller_id", o.Seller->AlipaySellerId);
    auto text = m->Browser ? s_.client->PageExecute(m->Method, bm, *call) : s_.client->SdkExecute(m->Method, bm, *call);
    if (!text) return std::unexpected(text.error());
    return Opened{boost::json::value(*text), ""};
  }

  utils::Result<TradeAnswer> Query(const utils::Context& ctx, const TradeRef& t) const override {
    auto c = Usable(ctx);
    if (!c) return std::unexpected(c.error());
    auto call = Options(ctx, t.Seller);
    if (!call) return std::unexpected(call.error());
    BodyMap bm;
    bm.Set("out_trade_no", t.OutTradeNo);
    auto rsp = s_.client->TradeQuery(bm, *call);
    if (!rsp) return std::unexpected(rsp.error());
    const ledger::Reported r = QueryReport(*rsp);
    return TradeAnswer{r.Outcome, rsp->TradeNo, r.Facts};
  }

  utils::Result<void> Close(const utils::Context& ctx, const TradeRef& t) const override {
    BodyMap bm;
    bm.Set("out_trade_no", t.OutTradeNo);
    auto c = Usable(ctx);
    if (!c) return std::unexpected(c.error());
    auto call = Options(ctx, t.Seller);
    if (!call) return std::unexpected(call.error());
    auto rsp = s_.client->TradeClose(bm, *call);
    if (!rsp) return std::unexpected(rsp.error());
    if (rsp->Code == kSuccessCode) return utils::Ok();
    return utils::Fail(rsp->Msg);
  }

  utils::Result<RefundAnswer> Refund(const utils::Context& ctx, const RefundRequest& r) const override {
    auto yuan = utils::IntToDecimal(r.AmountFen.value());
    if (!yuan) return std::unexpected(yuan.error());
    BodyMap bm;
    bm.Set("out_trade_no", r.OutTradeNo)
        .Set("refund_amount", *yuan)
        .Set("refund_reason", r.Reason)
        .Set("out_request_no", r.Id);
    auto c = Usable(ctx);
    if (!c) return std::unexpected(c.error());
    auto call = Options(ctx, r.Seller);
    if (!call) return std::unexpected(call.error());
    auto rsp = s_.client->TradeRefund(bm, *call);
    if (!rsp) return std::unexpected(rsp.error());
    if (rsp->Msg == "Success") return RefundAnswer{ledger::AlipayFundChange(rsp->FundChange), ""};
    return utils::Fail(rsp->SubMsg);
  }

  utils::Result<RefundQueried> RefundQuery(const utils::Context& ctx, const RefundRequest& r) const override {
    BodyMap bm;
    bm.Set("out_trade_no", r.OutTradeNo).Set("out_request_no", r.Id);
    auto c = Usable(ctx);
    if (!c) return std::unexpected(c.error());
    auto call = Options(ctx, r.Seller);
    if (!call) return std::unexpected(call.error());
    auto rsp = s_.client->TradeFastPayRefundQuery(bm, *call);
    if (!rsp) return std::unexpected(rsp.error());
    if (rsp->Msg != "Success") return utils::Fail(rsp->SubMsg);
    RefundQueried out;
    out.Status = rsp->RefundStatus;
    out.Facts.Id = r.Id;
    out.Outcome = ledger::AlipayRefundStatus(rsp->RefundStatus);
    // An answer that shows no refund: Alipay never took this one.
    if (rsp->OutRequestNo.empty() && rsp->RefundStatus.empty()) out.Outcome = ledger::RefundReport::kRefused;
    if (auto fen = YuanTextFen(rsp->RefundAmount); fen && out.Outcome == ledger::RefundReport::kSuccess) {
      out.Facts.AmountFen = *fen;
    }
    return out;
  }

  utils::Result<Notice> Verify(const Notification& n) const override {
    if (!s_.notify_keys) {
      return utils::Fail(std::string("no ") + (multi() ? "multi-merchant" : "single-merchant") +
                         " payment settings for the shop");
    }
    auto ok = n.KeyFiles != nullptr ? VerifyNotifySignWithSettings(n.Form, *s_.notify_keys, *n.KeyFiles)
                                    : VerifyNotifySignWithSettings(n.Form, *s_.notify_keys);
    if (!ok) return utils::Fail(ok.error().text, kBadNotifySignature);
    Notice out;
    out.Payment = NotificationReport(n.Form, multi());
    return out;
  }

 private:
  bool multi() const { return mode_ == MULTI; }
  std::string absent() const {
    return multi() ? "the multi-merchant Alipay client is not available"
                   : "the single-merchant Alipay client is not available";
  }
  utils::Result<void> Usable(const utils::Context& ctx) const {
    if (!s_.client) return utils::Fail(absent());
    return ctx.Err();
  }
  // The call's options: what is left of the deadline and, for a
  // sub-merchant's trade, its authorization, which only this call carries.
  utils::Result<CallOptions> Options(const utils::Context& ctx, const SubMerchant* seller) const {
    if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
    CallOptions o;
    o.timeout = ctx.Remaining();
    if (multi()) {
      if (seller == nullptr) return utils::Fail("a sub-merchant's Alipay call names no sub-merchant");
      o.app_auth_token = seller->AlipayAuthToken;
    }
    return o;
  }

  utils::Result<Opened> Precreate(const utils::Context& ctx, const Opening& o) const {
    BodyMap bm;
    bm.Set("subject", o.Description).Set("scene", "bar_code").Set("out_trade_no", o.OutTradeNo).Set("total_amount",
                                                                                                 FenYuan(o.AmountFen));
    if (o.Seller != nullptr) bm.Set("seller_id", o.Seller->AlipaySellerId);
    bm.Set("timeout_express", "10m");
    if (!s_.client) return utils::Fail(absent());
    auto call = Options(ctx, o.Seller);
    if (!call) return std::unexpected(call.error());
    auto rsp = s_.client->TradePrecreate(bm, *call);
    if (!rsp) {
      if (!IsBizError(rsp.error())) {
        log::Errorf("阿里支付信息%v,err:%v\n", bm.GoString(), rsp.error());
        return std::unexpected(rsp.error());
      }
      log::Errorf("%+v", rsp.error());
      if (!multi()) return std::unexpected(rsp.error());
      // A sub-merchant's caller is told Alipay's reason alone.
      utils::Error e = rsp.error();
      e.text = e.refusal->sub_message;
      return std::unexpected(std::move(e));
    }
    if (rsp->Msg != "Success") return utils::Fail(multi() ? rsp->SubMsg : rsp->Msg);
    return Opened{boost::json::value(rsp->QrCode), DebugForm(*rsp)};
  }

  int32_t mode_;
  AccountSettings s_;
};

std::string Quoted(std::string_view s) { return utils::Sprintf("%q", s); }

}  // namespace

double FenYuan(int64_t fen) {
  auto yuan = utils::ParseDouble(utils::FormatTwoDecimals(static_cast<double>(fen) / 100));
  return yuan ? *yuan : 0;
}

std::string DebugForm(const TradePrecreateResponse& r) {
  return "alipay.TradePrecreateResponse{Code:" + Quoted(r.Code) + ", Msg:" + Quoted(r.Msg) +
         ", SubCode:" + Quoted(r.SubCode) + ", SubMsg:" + Quoted(r.SubMsg) + ", OutTradeNo:" + Quoted(r.OutTradeNo) +
         ", QrCode:" + Quoted(r.QrCode) + "}";
}

std::shared_ptr<const Provider> NewAccount(int32_t mode, AccountSettings settings) {
  return std::make_shared<Account>(mode, std::move(settings));
}

AccountPlan PlanAccount(int32_t mode, std::string field, std::string list, std::string shop,
                        std::optional<Settings> settings, std::optional<VerifyKeySettings> keys) {
  AccountPlan plan;
  plan.Key = {ALIPAY, mode};
  plan.Field = field;
  plan.Check = PlanCheck(field, list, shop, settings);
  plan.Build = [mode, settings, keys] {
    Registry::Entry e;
    // Without a record for the shop there is nothing to build the client
    // from; that is logged like any other missing setting.
    if (!settings) log::Errorf("支付宝客户端创建失败%v", kMissingInitParam);
    if (settings) e.Alipay = NewClient(*settings);
    const std::string app_id = settings ? settings->AppId : "";
    e.Account = NewAccount(mode, {e.Alipay, keys, app_id});
    e.Unbuilt = NewAccount(mode, {nullptr, keys, app_id});
    return e;
  };
  return plan;
}

}  // namespace paysvc::pay::alipay
