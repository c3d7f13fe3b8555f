#include "bus/pay_inf.hpp"

#include <algorithm>

namespace paysvc::bus {

utils::Result<void> Context::Err() const {
  if (stop_.stop_requested()) return utils::Fail("context canceled");
  if (deadline_ && Clock::now() >= *deadline_) return utils::Fail("context deadline exceeded");
  return utils::Ok();
}

std::optional<std::chrono::milliseconds> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace paysvc::bus
