// The payment records that the platform's services exchange over the bus and
// keep in MongoDB, with the addresses on which payment outcomes travel.
//
// Every record reads and writes JSON and BSON through the functions declared
// by PAYSVC_RECORD_CODEC (see comm/pay/record_api.hpp): one key per field for
// both forms; empty texts, empty lists and absent optionals left out; object
// ids always in JSON (24 hex digits, zeros when unset) and out of BSON when
// zero; times as RFC 3339 text in JSON (always, zero time included) and as
// BSON dates (milliseconds, UTC; left out when zero).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/record_api.hpp"
#include "comm/pay/pay_mode.hpp"
#include "utils/object_id.hpp"
#include "utils/time.hpp"

namespace paysvc::comm::pay {

// The payment request.
struct OrderMsg {
  utils::ObjectId Id;                   // "_id"
  std::string Name;                     // "name"
  std::optional<double> Amount;         // "amount"
  std::optional<int32_t> PayMod;        // "payMode"
  utils::Time ExpireTime;               // "expireTime"
  std::string Project;                  // "project"
  std::string Os;                       // "os"
  std::string Ip;                       // "ip"
  std::string SellerKey;                // "sellerKey"
  std::string SubId;                    // "subId"

  friend bool operator==(const OrderMsg&, const OrderMsg&) = default;
};
PAYSVC_RECORD_CODEC(OrderMsg)

// Who pays inside WeChat or a mobile app, read from the same request as its
// OrderMsg: the payer's openid under the app id (JSAPI and mini-program
// payments), and that app id when it is not the merchant account's own.
struct WechatPayer {
  std::string OpenId;                   // "openId"
  std::string AppId;                    // "appId"

  friend bool operator==(const WechatPayer&, const WechatPayer&) = default;
};
PAYSVC_RECORD_CODEC(WechatPayer)

// The stored order (collection "orders").
struct Order {
  utils::ObjectId Id;                   // "_id"
  utils::ObjectId PointId;              // "pointId"
  utils::ObjectId UserId;               // "UserId"
  std::optional<int32_t> PayMod;        // "payMod" (not "payMode")
  std::optional<int32_t> Quantity;      // "quantity"
  std::optional<double> Price;          // "price"
  std::optional<double> Amount;         // "amount"
  std::optional<double> RealPrice;      // "realPrice"
  std::optional<double> RealAmount;     // "realAmount"
  std::optional<int32_t> Status;        // "status"
  utils::Time CreateTime;               // "createTime"
  utils::Time UpdateTime;               // "updateTime"

  friend bool operator==(const Order&, const Order&) = default;
};
PAYSVC_RECORD_CODEC(Order)

// Key/value pairs of a pay point: "Key"/"Value" in JSON, "key"/"value" in
// BSON, both always written.
struct PayRules {
  std::string Key;
  std::string Value;

  friend bool operator==(const PayRules&, const PayRules&) = default;
};
PAYSVC_RECORD_CODEC(PayRules)

struct PayTypes {
  std::string Key;
  std::string Value;

  friend bool operator==(const PayTypes&, const PayTypes&) = default;
};
PAYSVC_RECORD_CODEC(PayTypes)

// A pay point, a priced product (collection "points").
struct Point {
  utils::ObjectId Id;                            // "_id"
  std::string Project;                           // "project"
  std::string ProductName;                       // "productName"
  std::optional<int32_t> Level;                  // "level"
  std::vector<std::optional<PayRules>> Rules;    // "rules"; null entries kept
  std::vector<std::optional<PayTypes>> Types;    // "types"
  std::optional<double> Price;                   // "price"
  std::optional<int32_t> Sort;                   // "sort"
  utils::Time CreateTime;                        // "createTime"
  utils::Time UpdateTime;                        // "updateTime"

  friend bool operator==(const Point&, const Point&) = default;
};
PAYSVC_RECORD_CODEC(Point)

// The amount request of "pay.point.amount".
struct PointAmountReq {
  utils::ObjectId PointId;              // "pointId"
  std::optional<int32_t> Quantity;      // "quantity"

  friend bool operator==(const PointAmountReq&, const PointAmountReq&) = default;
};
PAYSVC_RECORD_CODEC(PointAmountReq)

// Stream addresses "stream#topic#queue" of an application's payment outcomes;
// the name is not checked.
std::string NewAppPaySuccSubject(std::string_view app);  // app-pay-succ#app.paysucc#app-paysucc-queue
std::string NewAppPayFailSubject(std::string_view app);  // app-pay-fail#app.payfail#app-payfail-queue
std::string NewAppRefundSubject(std::string_view app);   // app-refund#app.refund#app-refund-queue

inline const std::string CommPayCloudSuccMsgSubject = NewAppPaySuccSubject("cloud");
inline const std::string CommPayCloudFailMsgSubject = NewAppPayFailSubject("cloud");
inline const std::string CommPayTavixSuccMsgSubject = NewAppPaySuccSubject("tavix");
inline const std::string CommPayTavixFailMsgSubject = NewAppPayFailSubject("tavix");
inline const std::string CommPayMallSuccMsgSubject = NewAppPaySuccSubject("mall");
inline const std::string CommPayMallFailMsgSubject = NewAppPayFailSubject("mall");

}  // namespace paysvc::comm::pay
