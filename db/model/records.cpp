/*
 * Binds each record type to the names its fields have in JSON and BSON. A constant table per
 * record pairs member pointers with names, and the macro lines at the end turn each table into the
 * codec functions that the header declares. The ValueCodec specialisation comes first because the
 * ResData table uses it for Data, and a specialisation must be declared before its first use. The
 * rest are small helpers that build ResData values.
 */
#include "db/model/records.hpp"

#include "codec/fields.hpp"
#include "db/model/bson_json.hpp"

namespace paysvc::codec {

// Any value: left out when absent or null.
template <>
struct ValueCodec<std::optional<boost::json::value>> {
  using V = std::optional<boost::json::value>;
  // The has_value test must come first, since is_null on an empty optional is undefined.
  static bool OmitJson(const V& v) { return !v.has_value() || v->is_null(); }
  static bool OmitBson(const V& v) { return OmitJson(v); }
  // value() throws on an empty optional, so OmitJson has to be asked before writing; the same
  // holds for OmitBson and AppendBson.
  static void WriteJson(utils::JsonWriter& w, const V& v) { w.Value(v.value()); }
  // A JSON null gives an optional that holds null, not an empty one. Both are left out on writing,
  // yet the two compare unequal.
  static utils::Result<V> ReadJson(const boost::json::value& v) { return V(v); }
  static void AppendBson(bson_t* d, std::string_view key, const V& v) { model::AppendJsonValue(d, key, v.value()); }
  // A BSON type that has no JSON form fails the read here instead of passing as an absent value.
  static utils::Result<V> ReadBson(const bson_iter_t* it) {
    auto v = model::BsonValueToJson(it);
    if (!v) return std::unexpected(v.error());
    return V(std::move(*v));
  }
};

}  // namespace paysvc::codec

namespace paysvc::model {

namespace {

using codec::Field;
using codec::FieldDef;
using codec::kAlways;

const FieldDef<ResData> kResDataFields[] = {
    Field<&ResData::Message>("message"),
    Field<&ResData::Code>("code"),
    Field<&ResData::Data>("data"),
};

const FieldDef<MultiSeller> kMultiSellerFields[] = {
    Field<&MultiSeller::Id>("_id"),
    Field<&MultiSeller::Key>("key"),
    Field<&MultiSeller::WechatSellerId>("wechatSellerId"),
    Field<&MultiSeller::AlipayAuthToken>("alipayAuthToken"),
    Field<&MultiSeller::AlipaySellerId>("alipaySellerId"),
};

// SellerKey uses the longer form of Field: JSON name, BSON name, then kAlways, which keeps an
// empty value in the output. The two names differ only in case, so a query on stored events has to
// use the lower-case one.
const FieldDef<OrderMsg> kOrderMsgFields[] = {
    Field<&OrderMsg::Id>("_id"),
    Field<&OrderMsg::Name>("name"),
    Field<&OrderMsg::Amount>("amount"),
    Field<&OrderMsg::SubId>("subId"),
    Field<&OrderMsg::PayMode>("payMode"),
    Field<&OrderMsg::ExpireTime>("expireTime"),
    Field<&OrderMsg::ModName>("modName"),
    Field<&OrderMsg::Os>("os"),
    Field<&OrderMsg::Ip>("ip"),
    Field<&OrderMsg::SellerKey>("SellerKey", "sellerkey", kAlways),
};

// ReFund and Refund are different types despite the spelling: this one is the request, with object
// ids, and Refund below is the ledger's entry, with text ids. Its names are literals because it
// has no key struct.
const FieldDef<ReFund> kReFundFields[] = {
    Field<&ReFund::Id>("_id"),
    Field<&ReFund::UserId>("userId"),
    Field<&ReFund::MerchantId>("merchantId"),
    Field<&ReFund::ShopId>("shopId"),
    Field<&ReFund::SellerKey>("sellerKey"),
    Field<&ReFund::TradeNo>("tradeNo"),
    Field<&ReFund::Reason>("reason"),
    Field<&ReFund::Refund>("refund"),
    Field<&ReFund::Total>("total"),
    Field<&ReFund::RefundFee>("refundFee"),
    Field<&ReFund::ProductId>("productId"),
    Field<&ReFund::ProductName>("productName"),
    Field<&ReFund::ProductPrice>("productPrice"),
    Field<&ReFund::RefundAmount>("refundAmount"),
    Field<&ReFund::RefundQuantity>("refundQuantity"),
    Field<&ReFund::Status>("status"),
    Field<&ReFund::PayMode>("payMode"),
    Field<&ReFund::CreateTime>("createTime"),
    Field<&ReFund::UpdateTime>("updateTime"),
};

using K = PaymentKey;
// Shares the payment's key constants, so a name such as "state" means the same at the top of a
// payment and inside an entry of "attempts". Only "duplicate" has no counterpart in Payment.
const FieldDef<PaymentAttempt> kPaymentAttemptFields[] = {
    Field<&PaymentAttempt::PayMode>(K::kPayMode),
    Field<&PaymentAttempt::Mode>(K::kMode),
    Field<&PaymentAttempt::SellerKey>(K::kSellerKey),
    Field<&PaymentAttempt::Amount>(K::kAmount),
    Field<&PaymentAttempt::TradeNo>(K::kTradeNo),
    Field<&PaymentAttempt::State>(K::kState),
    Field<&PaymentAttempt::ExpireTime>(K::kExpireTime),
    Field<&PaymentAttempt::PaidTime>(K::kPaidTime),
    Field<&PaymentAttempt::AppId>(K::kAppId),
    Field<&PaymentAttempt::MchId>(K::kMchId),
    Field<&PaymentAttempt::SubMerchant>(K::kSubMerchant),
    Field<&PaymentAttempt::Duplicate>(K::kDuplicate),
};
// The document holds more than this table: "settledRefunds" and the outbox fields have no member
// in Payment. Replacing a stored payment with an encoded Payment would lose them, so updates must
// set single fields. A new member needs its constant in PaymentKey and its line here.
const FieldDef<Payment> kPaymentFields[] = {
    Field<&Payment::Id>(K::kId),
    Field<&Payment::Project>(K::kProject),
    Field<&Payment::OrderId>(K::kOrderId),
    Field<&Payment::PayMode>(K::kPayMode),
    Field<&Payment::Mode>(K::kMode),
    Field<&Payment::SellerKey>(K::kSellerKey),
    Field<&Payment::Amount>(K::kAmount),
    Field<&Payment::TradeNo>(K::kTradeNo),
    Field<&Payment::State>(K::kState),
    Field<&Payment::CreateTime>(K::kCreateTime),
    Field<&Payment::UpdateTime>(K::kUpdateTime),
    Field<&Payment::PaidTime>(K::kPaidTime),
    Field<&Payment::ExpireTime>(K::kExpireTime),
    Field<&Payment::CheckTime>(K::kCheckTime),
    Field<&Payment::Checks>(K::kChecks),
    Field<&Payment::NextCheckTime>(K::kNextCheckTime),
    Field<&Payment::LeaseTime>(K::kLeaseTime),
    Field<&Payment::AppId>(K::kAppId),
    Field<&Payment::MchId>(K::kMchId),
    Field<&Payment::SubMerchant>(K::kSubMerchant),
    Field<&Payment::Refunded>(K::kRefunded),
    Field<&Payment::Refunding>(K::kRefunding),
    Field<&Payment::RefusedTime>(K::kRefusedTime),
    Field<&Payment::Attempts>(K::kAttempts),
};

using RK = RefundKey;
// Second is stored as "secondPayment", the one name here that does not follow its member, so
// queries should go through RefundKey. As with payments, the outbox fields in the same document
// are not part of this record.
const FieldDef<Refund> kRefundFields[] = {
    Field<&Refund::Id>(RK::kId),
    Field<&Refund::OutTradeNo>(RK::kOutTradeNo),
    Field<&Refund::Project>(RK::kProject),
    Field<&Refund::PayMode>(RK::kPayMode),
    Field<&Refund::Mode>(RK::kMode),
    Field<&Refund::SellerKey>(RK::kSellerKey),
    Field<&Refund::Amount>(RK::kAmount),
    Field<&Refund::Total>(RK::kTotal),
    Field<&Refund::Reason>(RK::kReason),
    Field<&Refund::State>(RK::kState),
    Field<&Refund::RefundNo>(RK::kRefundNo),
    Field<&Refund::Held>(RK::kHeld),
    Field<&Refund::Second>(RK::kSecond),
    Field<&Refund::CreateTime>(RK::kCreateTime),
    Field<&Refund::UpdateTime>(RK::kUpdateTime),
    Field<&Refund::SuccessTime>(RK::kSuccessTime),
    Field<&Refund::CheckTime>(RK::kCheckTime),
    Field<&Refund::Checks>(RK::kChecks),
    Field<&Refund::NextCheckTime>(RK::kNextCheckTime),
    Field<&Refund::LeaseTime>(RK::kLeaseTime),
};

// A second view of a ledger document: "_id" is shared with the main record, which is why it comes
// from PaymentKey, and the other names carry the "outbox" prefix to keep clear of the record's own
// fields.
const FieldDef<PaymentOutbox> kPaymentOutboxFields[] = {
    Field<&PaymentOutbox::Id>(K::kId),
    Field<&PaymentOutbox::MsgId>(PaymentOutboxKey::kMsgId),
    Field<&PaymentOutbox::Subject>(PaymentOutboxKey::kSubject),
    Field<&PaymentOutbox::Body>(PaymentOutboxKey::kBody),
    Field<&PaymentOutbox::Time>(PaymentOutboxKey::kTime),
};

}  // namespace

// Works on a copy so that the shared constants can serve as templates: FAILD.SetMessage("x") gives
// code 4000 with the text "x" and leaves FAILD as it was. Data is copied along, which costs time
// for a large value.
ResData ResData::SetMessage(std::string message) const {
  ResData r = *this;
  r.Message = std::move(message);
  return r;
}

ResData ResData::SetCode(int64_t code) const {
  ResData r = *this;
  r.Code = code;
  return r;
}

// Passing a JSON null stores a null value, which is left out on writing but does not equal a
// ResData whose Data was never set.
ResData ResData::SetData(boost::json::value data) const {
  ResData r = *this;
  r.Data = std::move(data);
  return r;
}

// Takes the code first, while brace initialisation of ResData takes the message first. Data stays
// empty, and each call makes a new object that the caller may change.
std::shared_ptr<ResData> NewResData(int64_t code, std::string message) {
  auto r = std::make_shared<ResData>();
  r->Code = code;
  r->Message = std::move(message);
  return r;
}

// These lines stand outside the unnamed namespace, so that they define what the header declares in
// paysvc::model, and in this source, because the tables are visible only here. A new record needs
// its declaration in the header, a table and a line below.
PAYSVC_RECORD_CODEC_IMPL(ResData, kResDataFields)
PAYSVC_RECORD_CODEC_IMPL(MultiSeller, kMultiSellerFields)
PAYSVC_RECORD_CODEC_IMPL(OrderMsg, kOrderMsgFields)
PAYSVC_RECORD_CODEC_IMPL(ReFund, kReFundFields)
PAYSVC_RECORD_CODEC_IMPL(PaymentAttempt, kPaymentAttemptFields)
PAYSVC_RECORD_CODEC_IMPL(Payment, kPaymentFields)
PAYSVC_RECORD_CODEC_IMPL(PaymentOutbox, kPaymentOutboxFields)
PAYSVC_RECORD_CODEC_IMPL(Refund, kRefundFields)

}  // namespace paysvc::model
