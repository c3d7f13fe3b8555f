// A record read from JSON writes JSON that reads back as the same record, and
// BSON that reads back as a record writing the same BSON again (a stored date
// keeps milliseconds in UTC, so times compare through their stored form).
#include <bson/bson.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "comm/pay/records.hpp"
#include "db/model/records.hpp"
#include "fuzz/check.hpp"

namespace {

bool SameBson(const bson_t* a, const bson_t* b) {
  return a->len == b->len && std::memcmp(bson_get_data(a), bson_get_data(b), a->len) == 0;
}

// any_value: the record holds a JSON value of any kind, where 2.0 is written
// as 2 and reads back as an integer; such records compare by their JSON.
template <class T, class FromText, class FromBsonDoc>
void Check(std::string_view text, FromText from_text, FromBsonDoc from_bson, bool any_value = false) {
  auto r = from_text(text);
  if (!r) return;
  std::string json;
  try {
    json = ToJson(*r);
  } catch (const std::out_of_range&) {
    return;  // a time outside years 0..9999 has no JSON form
  }
  auto again = from_text(json);
  FUZZ_CHECK(again.has_value(), "the written JSON reads back");
  FUZZ_CHECK(any_value || *again == *r, "the written JSON reads back as the same record");
  // A whole number in an any-value payload reads back as an integer, so such
  // a record is compared once it has been through one round. ("-0" reads back
  // as 0 everywhere, which a record's own comparison does not tell apart.)
  if (any_value) {
    auto third = from_text(ToJson(*again));
    FUZZ_CHECK(third && ToJson(*third) == ToJson(*again), "the JSON settles after one round");
  }

  decltype(ToBson(*r)) doc;
  try {
    doc = ToBson(*r);
  } catch (const std::invalid_argument&) {
    return;  // a payload's key holding a NUL byte has no BSON form
  }
  auto stored = from_bson(doc.get());
  FUZZ_CHECK(stored.has_value(), "the written BSON reads back");
  auto doc2 = ToBson(*stored);
  FUZZ_CHECK(SameBson(doc.get(), doc2.get()), "the BSON read back writes the same BSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cp = paysvc::comm::pay;
  namespace m = paysvc::model;
  if (size == 0) return 0;
  // The first byte picks the record, the rest is its JSON.
  const auto text = FuzzText(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0: Check<cp::Order>(text, [](auto t) { return cp::OrderFromJson(t); }, [](auto d) { return cp::OrderFromBson(d); }); break;
    case 1: Check<cp::Point>(text, [](auto t) { return cp::PointFromJson(t); }, [](auto d) { return cp::PointFromBson(d); }); break;
    case 2: Check<cp::OrderMsg>(text, [](auto t) { return cp::OrderMsgFromJson(t); }, [](auto d) { return cp::OrderMsgFromBson(d); }); break;
    case 3: Check<cp::PayRules>(text, [](auto t) { return cp::PayRulesFromJson(t); }, [](auto d) { return cp::PayRulesFromBson(d); }); break;
    case 4: Check<cp::PayTypes>(text, [](auto t) { return cp::PayTypesFromJson(t); }, [](auto d) { return cp::PayTypesFromBson(d); }); break;
    case 5: Check<cp::PointAmountReq>(text, [](auto t) { return cp::PointAmountReqFromJson(t); }, [](auto d) { return cp::PointAmountReqFromBson(d); }); break;
    case 6: Check<m::ResData>(text, [](auto t) { return m::ResDataFromJson(t); }, [](auto d) { return m::ResDataFromBson(d); }, true); break;
    case 7: Check<m::MultiSeller>(text, [](auto t) { return m::MultiSellerFromJson(t); }, [](auto d) { return m::MultiSellerFromBson(d); }); break;
    case 8: Check<m::OrderMsg>(text, [](auto t) { return m::OrderMsgFromJson(t); }, [](auto d) { return m::OrderMsgFromBson(d); }); break;
    default: Check<m::ReFund>(text, [](auto t) { return m::ReFundFromJson(t); }, [](auto d) { return m::ReFundFromBson(d); }); break;
  }
  return 0;
}
