// What the status sync tells an observer after each scan. A sync without an
// observer tells no one.
#pragma once

#include <chrono>
#include <cstdint>

namespace paysvc::ledger {

class SyncObserver {
 public:
  virtual ~SyncObserver() = default;
  // The pending payments of the synced routes whose check is due, and how
  // long the longest due has waited (zero when none is); runs on the sync's
  // thread and must not block.
  virtual void DuePayments(int64_t /*count*/, std::chrono::seconds /*oldest*/) {}
  // Whether this instance's clock is further from the store's than the margin.
  virtual void ClockOff(bool /*off*/) {}
};

}  // namespace paysvc::ledger
