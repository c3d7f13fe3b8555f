// The store documents of a record's outbox, shared by the payment and the
// refund ledgers, whose records keep their outbox in the same fields.
#pragma once

#include <string_view>

#include "db/collection.hpp"
#include "db/model/records.hpp"

namespace paysvc::ledger::detail {

inline db::Doc ById(std::string_view id) {
  db::Doc d;
  d.Text(model::PaymentKey::kId, id);
  return d;
}

// The filter of one outbox entry, and the update that clears it.
inline db::Doc EntryFilter(std::string_view id, std::string_view msg_id) {
  db::Doc d = ById(id);
  d.Text(model::PaymentOutboxKey::kMsgId, msg_id);
  return d;
}

inline db::Doc ClearUpdate() {
  using OK = model::PaymentOutboxKey;
  db::Doc u;
  for (std::string_view key : {OK::kMsgId, OK::kSubject, OK::kBody, OK::kTime}) u.Unset().Text(key, "");
  return u;
}

}  // namespace paysvc::ledger::detail
