// The store server's clock, as the instances of the service share it: the
// `localTime` of its `hello` answer (MongoDB and FerretDB both give it),
// read against this process's clock around the round trip.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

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

// The store's clock as this process last read it, shared by the store's
// users: a reading serves for a while, so that a write that takes its times
// from it costs no round trip of its own.
class StoreClock {
 public:
  // The store's time now: by the last reading while it is fresh, else read
  // again.
  utils::Result<std::chrono::system_clock::time_point> Now(const MongoClient& client);
  // A reading made elsewhere (the payment sync's, at each scan).
  void Note(std::chrono::milliseconds offset);

 private:
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> read_;
  std::chrono::milliseconds offset_{0};
};

}  // namespace paysvc::db
