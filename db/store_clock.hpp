// The store server's clock, as the instances of the service share it: the
// `localTime` of its `hello` answer (MongoDB and FerretDB both give it),
// read against this process's clock around the round trip.
#pragma once

#include <chrono>

#include "db/mongo_client.hpp"
#include "utils/error.hpp"

namespace paysvc::db {

struct StoreClockReading {
  std::chrono::system_clock::time_point StoreTime;
  // The store's time less this process's at the middle of the round trip;
  // known to within half the round trip and the store's millisecond.
  std::chrono::milliseconds Offset{0};
  std::chrono::milliseconds RoundTrip{0};
};

utils::Result<StoreClockReading> ReadStoreClock(const MongoClient& client);

}  // namespace paysvc::db
