// The Alipay payments that the payer's device completes with Alipay itself:
// App ("alipay.trade.app.pay", the order string the app SDK takes), mobile
// web ("alipay.trade.wap.pay") and PC web ("alipay.trade.page.pay", the
// gateway URL the browser is sent to). The service signs the request with the
// application key and calls no gateway; the trade, its notification and its
// status queries are those of any other Alipay payment.
#pragma once

#include <string>

#include "bus/pay_inf.hpp"
#include "bus/payment_methods.hpp"
#include "comm/nats_bus.hpp"

namespace paysvc::bus {

// The signed order string or URL of order through the account of mode
// (SINGLE: amount in yuan; MULTI: in fen, for the sub-merchant named by
// sellerKey, "tavix" when empty, which the order is amended to carry).
// Refuses what Alipay would refuse without calling anyone: no amount, an
// amount outside Alipay's range, no ReturnUrl for a browser method, an
// unknown sub-merchant. The rest of a request's rule is CheckPaymentRequest's,
// which the bus service runs first.
utils::Result<std::string> AlipayMethodPay(const Context& ctx, const pay::Deps& deps, const PaymentMethod& method,
                                           int mode, comm::pay::OrderMsg& order);

// The bus service of an Alipay method row (prints its banner): OrderMsg ->
// the order string or URL; each payment made is recorded in the ledger. The
// subject names the provider, so payMode is not read.
comm::NatsMsgReplyer AlipayMethodReplyer(const PaymentMethod& method, pay::DepsPtr deps);

}  // namespace paysvc::bus
