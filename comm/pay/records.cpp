#include "comm/pay/records.hpp"

#include "codec/fields.hpp"

namespace paysvc::comm::pay {

namespace {

using codec::Field;
using codec::FieldDef;
using codec::kAlways;

const FieldDef<OrderMsg> kOrderMsgFields[] = {
    Field<&OrderMsg::Id>("_id"),
    Field<&OrderMsg::Name>("name"),
    Field<&OrderMsg::Amount>("amount"),
    Field<&OrderMsg::PayMod>("payMode"),
    Field<&OrderMsg::ExpireTime>("expireTime"),
    Field<&OrderMsg::Project>("project"),
    Field<&OrderMsg::Os>("os"),
    Field<&OrderMsg::Ip>("ip"),
    Field<&OrderMsg::SellerKey>("sellerKey"),
    Field<&OrderMsg::SubId>("subId"),
};

const FieldDef<WechatPayer> kWechatPayerFields[] = {
    Field<&WechatPayer::OpenId>("openId"),
    Field<&WechatPayer::AppId>("appId"),
};

const FieldDef<Order> kOrderFields[] = {
    Field<&Order::Id>("_id"),
    Field<&Order::PointId>("pointId"),
    Field<&Order::UserId>("UserId"),
    Field<&Order::PayMod>("payMod"),
    Field<&Order::Quantity>("quantity"),
    Field<&Order::Price>("price"),
    Field<&Order::Amount>("amount"),
    Field<&Order::RealPrice>("realPrice"),
    Field<&Order::RealAmount>("realAmount"),
    Field<&Order::Status>("status"),
    Field<&Order::CreateTime>("createTime"),
    Field<&Order::UpdateTime>("updateTime"),
};

const FieldDef<PayRules> kPayRulesFields[] = {
    Field<&PayRules::Key>("Key", "key", kAlways),
    Field<&PayRules::Value>("Value", "value", kAlways),
};

const FieldDef<PayTypes> kPayTypesFields[] = {
    Field<&PayTypes::Key>("Key", "key", kAlways),
    Field<&PayTypes::Value>("Value", "value", kAlways),
};

const FieldDef<Point> kPointFields[] = {
    Field<&Point::Id>("_id"),
    Field<&Point::Project>("project"),
    Field<&Point::ProductName>("productName"),
    Field<&Point::Level>("level"),
    Field<&Point::Rules>("rules"),
    Field<&Point::Types>("types"),
    Field<&Point::Price>("price"),
    Field<&Point::Sort>("sort"),
    Field<&Point::CreateTime>("createTime"),
    Field<&Point::UpdateTime>("updateTime"),
};

const FieldDef<PointAmountReq> kPointAmountReqFields[] = {
    Field<&PointAmountReq::PointId>("pointId"),
    Field<&PointAmountReq::Quantity>("quantity"),
};

}  // namespace

PAYSVC_RECORD_CODEC_IMPL(OrderMsg, kOrderMsgFields)
PAYSVC_RECORD_CODEC_IMPL(WechatPayer, kWechatPayerFields)
PAYSVC_RECORD_CODEC_IMPL(Order, kOrderFields)
PAYSVC_RECORD_CODEC_IMPL(PayRules, kPayRulesFields)
PAYSVC_RECORD_CODEC_IMPL(PayTypes, kPayTypesFields)
PAYSVC_RECORD_CODEC_IMPL(Point, kPointFields)
PAYSVC_RECORD_CODEC_IMPL(PointAmountReq, kPointAmountReqFields)

std::string NewAppPaySuccSubject(std::string_view app) {
  const std::string a(app);
  return a + "-pay-succ#" + a + ".paysucc#" + a + "-paysucc-queue";
}

std::string NewAppPayFailSubject(std::string_view app) {
  const std::string a(app);
  return a + "-pay-fail#" + a + ".payfail#" + a + "-payfail-queue";
}

std::string NewAppRefundSubject(std::string_view app) {
  const std::string a(app);
  return a + "-refund#" + a + ".refund#" + a + "-refund-queue";
}

}  // namespace paysvc::comm::pay
