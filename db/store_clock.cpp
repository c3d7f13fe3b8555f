#include "db/store_clock.hpp"

#include "codec/bson_handles.hpp"

namespace paysvc::db {

utils::Result<StoreClockReading> ReadStoreClock(const MongoClient& client) {
  using std::chrono::system_clock;
  PooledClient c = client.Pop();
  codec::BsonPtr cmd(BCON_NEW("hello", BCON_INT32(1)));
  bson_t reply;
  bson_error_t error;
  const auto sent = system_clock::now();
  const bool ok = mongoc_client_command_simple(c.get(), "admin", cmd.get(), nullptr, &reply, &error);
  const auto back = system_clock::now();
  codec::BsonPtr owned(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) return std::unexpected(MongoError("hello", error));
  bson_iter_t it;
  if (!bson_iter_init_find(&it, owned.get(), "localTime") || !BSON_ITER_HOLDS_DATE_TIME(&it)) {
    return utils::Fail("hello: the store's answer has no localTime");
  }
  StoreClockReading r;
  r.StoreTime = system_clock::time_point(std::chrono::milliseconds(bson_iter_date_time(&it)));
  r.RoundTrip = std::chrono::duration_cast<std::chrono::milliseconds>(back - sent);
  const auto middle = sent + (back - sent) / 2;
  r.Offset = std::chrono::duration_cast<std::chrono::milliseconds>(r.StoreTime - middle);
  return r;
}

namespace {
// Clocks drift apart by far less than the margin the sync allows in this time.
constexpr std::chrono::seconds kFresh{30};
}  // namespace

utils::Result<std::chrono::system_clock::time_point> StoreClock::Now(const MongoClient& client) {
  std::lock_guard lock(mu_);
  const auto steady = std::chrono::steady_clock::now();
  if (!read_ || steady - *read_ >= kFresh) {
    auto reading = ReadStoreClock(client);
    if (!reading) return std::unexpected(reading.error());
    offset_ = reading->Offset;
    read_ = steady;
  }
  return std::chrono::system_clock::now() + offset_;
}

void StoreClock::Note(std::chrono::milliseconds offset) {
  std::lock_guard lock(mu_);
  offset_ = offset;
  read_ = std::chrono::steady_clock::now();
}

}  // namespace paysvc::db
