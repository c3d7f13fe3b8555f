// The payment service's own records: outcomes (ResData), sub-merchants
// (MultiSeller), the payment outcome event (OrderMsg) and the refund request
// (ReFund). They follow the JSON and BSON rules of the shared payment records
// (see comm/pay/records.hpp) and offer the same codec functions.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/record_api.hpp"
#include "utils/object_id.hpp"
#include "utils/time.hpp"

namespace paysvc::model {

// An outcome. Data is any value; absent (or null) leaves "data" out.
struct ResData {
  std::string Message;                      // "message"
  int64_t Code = 0;                         // "code", left out when zero
  std::optional<boost::json::value> Data;   // "data"

  // Copies that differ in one field; the receiver stays as it is.
  ResData SetMessage(std::string message) const;
  ResData SetCode(int64_t code) const;
  ResData SetData(boost::json::value data) const;

  friend bool operator==(const ResData&, const ResData&) = default;
};
PAYSVC_RECORD_CODEC(ResData)

std::shared_ptr<ResData> NewResData(int64_t code, std::string message);

inline const ResData SUCCESS{"成功", 2000, std::nullopt};
inline const ResData FAILD{"失败", 4000, std::nullopt};
inline const ResData TIMEOUT{"超时", 4001, std::nullopt};
inline const ResData DATA_FORMATE_ERROR{"格式转换异常", 4002, std::nullopt};

// A sub-merchant (collection "multi-sellers"). A stored object id reads into
// Id as its 24 hex digits. AlipayAuthToken is a credential: the record's JSON
// carries it, so that JSON is never for logs or console lines.
struct MultiSeller {
  std::string Id;               // "_id"
  std::string Key;              // "key"
  std::string WechatSellerId;   // "wechatSellerId"
  std::string AlipayAuthToken;  // "alipayAuthToken"
  std::string AlipaySellerId;   // "alipaySellerId"

  friend bool operator==(const MultiSeller&, const MultiSeller&) = default;
};
PAYSVC_RECORD_CODEC(MultiSeller)

// The payment outcome event pushed to an application's streams.
struct OrderMsg {
  std::string Id;                   // "_id", the order id as hex text
  std::string Name;                 // "name"
  std::optional<int64_t> Amount;    // "amount"
  std::string SubId;                // "subId"
  std::optional<int64_t> PayMode;   // "payMode"
  utils::Time ExpireTime;           // "expireTime"
  std::string ModName;              // "modName", the application
  std::string Os;                   // "os"
  std::string Ip;                   // "ip"
  std::string SellerKey;            // "SellerKey" in JSON, "sellerkey" in BSON; always written

  friend bool operator==(const OrderMsg&, const OrderMsg&) = default;
};
PAYSVC_RECORD_CODEC(OrderMsg)

// The refund request. Its object ids are optional: absent differs from zero
// in JSON; in BSON an all-zero id is left out like an absent one.
struct ReFund {
  std::optional<utils::ObjectId> Id;           // "_id"
  std::optional<utils::ObjectId> UserId;       // "userId"
  std::optional<utils::ObjectId> MerchantId;   // "merchantId"
  std::optional<utils::ObjectId> ShopId;       // "shopId"
  std::string SellerKey;                       // "sellerKey"
  std::string TradeNo;                         // "tradeNo"
  std::string Reason;                          // "reason"
  std::optional<int32_t> Refund;               // "refund", fen
  std::optional<int32_t> Total;                // "total", fen
  std::optional<int32_t> RefundFee;            // "refundFee"
  std::optional<utils::ObjectId> ProductId;    // "productId"
  std::string ProductName;                     // "productName"
  std::optional<int32_t> ProductPrice;         // "productPrice", fen
  std::optional<int32_t> RefundAmount;         // "refundAmount", fen
  std::optional<int32_t> RefundQuantity;       // "refundQuantity"
  std::optional<int32_t> Status;               // "status"
  std::optional<int32_t> PayMode;              // "payMode"
  utils::Time CreateTime;                      // "createTime"
  utils::Time UpdateTime;                      // "updateTime"

  friend bool operator==(const ReFund&, const ReFund&) = default;
};
PAYSVC_RECORD_CODEC(ReFund)

// A payment in the ledger (collection "payments"), one per merchant trade
// number. State is "pending", "paid", "failed" or "refunded". NextCheckTime
// and LeaseTime belong to the status sync: when the payment is due for its
// next provider query, and until when one instance holds it for that query.
// One provider and merchant account asked for a payment of an order, with
// its own state ("pending", "paid", "failed", "refunded"). A record asked of
// one account holds no attempts: its own fields are that attempt.
struct PaymentAttempt {
  std::optional<int32_t> PayMode;   // "payMode"
  std::optional<int32_t> Mode;      // "mode"
  std::string SellerKey;            // "sellerKey"
  std::optional<int64_t> Amount;    // "amount", fen
  std::string TradeNo;              // "tradeNo"
  std::string State;                // "state"
  utils::Time ExpireTime;           // "expireTime"
  utils::Time PaidTime;             // "paidTime"
  std::string AppId;                // "appId"
  std::string MchId;                // "mchId"
  std::string SubMerchant;          // "subMerchant"
  // 1: paid after another attempt of the order was (a second payment).
  std::optional<int32_t> Duplicate; // "duplicate"

  friend bool operator==(const PaymentAttempt&, const PaymentAttempt&) = default;
};
PAYSVC_RECORD_CODEC(PaymentAttempt)

struct Payment {
  std::string Id;                   // "_id", the merchant trade number <project>_<order id>
  std::string Project;              // "project"
  std::string OrderId;              // "orderId"
  std::optional<int32_t> PayMode;   // "payMode": 0 Alipay, 1 WeChat Pay
  std::optional<int32_t> Mode;      // "mode": 0 single-merchant, 1 multi-merchant
  std::string SellerKey;            // "sellerKey", the sub-merchant in multi-merchant mode
  std::optional<int64_t> Amount;    // "amount", fen
  std::string TradeNo;              // "tradeNo", the provider's trade number once known
  std::string State;                // "state"
  utils::Time CreateTime;           // "createTime"
  utils::Time UpdateTime;           // "updateTime"
  utils::Time PaidTime;             // "paidTime"
  utils::Time ExpireTime;           // "expireTime", when the provider stops taking the payment
  utils::Time CheckTime;            // "checkTime", the last provider query
  std::optional<int32_t> Checks;    // "checks", provider queries so far
  utils::Time NextCheckTime;        // "nextCheckTime"
  utils::Time LeaseTime;            // "leaseTime"
  // The account the order was made under, as the provider reports it back:
  // the app id, the merchant id (WeChat Pay) and the sub-merchant's id at the
  // provider (Alipay seller_id, WeChat Pay sub_mchid).
  std::string AppId;                // "appId"
  std::string MchId;                // "mchId"
  std::string SubMerchant;          // "subMerchant"
  // The refund ledger's sums, fen: what its successful refunds gave back, and
  // what its refunds still in flight (requested, processing, abnormal) hold
  // back from any further refund.
  std::optional<int64_t> Refunded;  // "refunded"
  std::optional<int64_t> Refunding; // "refunding"
  // When the provider refused the creation that made the record (failed,
  // with no event); a later creation of the order makes it pending again.
  std::optional<utils::Time> RefusedTime;  // "refusedTime", none unless refused
  // Every account asked, once the order was asked of more than one (the
  // fields above are then the last asked one's, or the paid one's).
  std::vector<std::optional<PaymentAttempt>> Attempts;  // "attempts"

  friend bool operator==(const Payment&, const Payment&) = default;
};
PAYSVC_RECORD_CODEC(Payment)

// The stored names of the payment's fields, as its field table writes them.
struct PaymentKey {
  static constexpr std::string_view kId = "_id", kProject = "project", kOrderId = "orderId", kPayMode = "payMode",
                                    kMode = "mode", kSellerKey = "sellerKey", kAmount = "amount", kTradeNo = "tradeNo",
                                    kState = "state", kCreateTime = "createTime", kUpdateTime = "updateTime",
                                    kPaidTime = "paidTime", kExpireTime = "expireTime", kCheckTime = "checkTime",
                                    kChecks = "checks", kNextCheckTime = "nextCheckTime", kLeaseTime = "leaseTime",
                                    kAppId = "appId", kMchId = "mchId", kSubMerchant = "subMerchant",
                                    kRefusedTime = "refusedTime", kAttempts = "attempts",
                                    kDuplicate = "duplicate", kRefunded = "refunded", kRefunding = "refunding",
                                    // the refunds whose hold on the payment was settled
                                    // (counted as refunded or released); outside the record's JSON
                                    kSettled = "settledRefunds";
};

// The payment record's outbox: the event of its last recorded move, kept
// until JetStream has acknowledged it (same document, fields of their own,
// outside the payment's JSON).
struct PaymentOutbox {
  std::string Id;       // "_id"
  std::string MsgId;    // "outboxMsgId", the event's Nats-Msg-Id
  std::string Subject;  // "outboxSubject", the event's stream address
  std::string Body;     // "outboxBody", the event's JSON
  utils::Time Time;     // "outboxTime", when the move was recorded

  friend bool operator==(const PaymentOutbox&, const PaymentOutbox&) = default;
};
PAYSVC_RECORD_CODEC(PaymentOutbox)

struct PaymentOutboxKey {
  static constexpr std::string_view kMsgId = "outboxMsgId", kSubject = "outboxSubject", kBody = "outboxBody",
                                    kTime = "outboxTime";
};

// A refund in the ledger (collection "refunds"), one per refund id: the
// request's "_id" as 24 hex digits, which is also the provider's merchant
// refund number (out_refund_no, out_request_no). State is "requested",
// "processing", "success", "abnormal", "closed" or "failed"
// (ledger/refund_state.hpp). Its outbox is kept in the fields of
// PaymentOutbox, as the payment's is.
struct Refund {
  std::string Id;                   // "_id"
  std::string OutTradeNo;           // "outTradeNo", the payment's merchant trade number
  std::string Project;              // "project"
  std::optional<int32_t> PayMode;   // "payMode": 0 Alipay, 1 WeChat Pay
  std::optional<int32_t> Mode;      // "mode": 0 single-merchant, 1 multi-merchant
  std::string SellerKey;            // "sellerKey"
  std::optional<int64_t> Amount;    // "amount", fen
  std::optional<int64_t> Total;     // "total", the payment's amount in fen
  std::string Reason;               // "reason"
  std::string State;                // "state"
  std::string RefundNo;             // "refundNo", the provider's refund number once known
  // Whether the ledger held the payment when the refund was asked for (its
  // amount then holds part of the payment back).
  std::optional<int32_t> Held;      // "held", 1 when it does
  // 1: the refund of an order's second payment, outside the payment's sums.
  std::optional<int32_t> Second;    // "secondPayment"
  utils::Time CreateTime;           // "createTime"
  utils::Time UpdateTime;           // "updateTime"
  utils::Time SuccessTime;          // "successTime"
  utils::Time CheckTime;            // "checkTime"
  std::optional<int32_t> Checks;    // "checks"
  utils::Time NextCheckTime;        // "nextCheckTime"
  utils::Time LeaseTime;            // "leaseTime"

  friend bool operator==(const Refund&, const Refund&) = default;
};
PAYSVC_RECORD_CODEC(Refund)

struct RefundKey {
  static constexpr std::string_view kId = "_id", kOutTradeNo = "outTradeNo", kProject = "project",
                                    kPayMode = "payMode", kMode = "mode", kSellerKey = "sellerKey",
                                    kAmount = "amount", kTotal = "total", kReason = "reason", kState = "state",
                                    kRefundNo = "refundNo", kHeld = "held", kSecond = "secondPayment", kCreateTime = "createTime",
                                    kUpdateTime = "updateTime", kSuccessTime = "successTime",
                                    kCheckTime = "checkTime", kChecks = "checks", kNextCheckTime = "nextCheckTime",
                                    kLeaseTime = "leaseTime";
};

}  // namespace paysvc::model
