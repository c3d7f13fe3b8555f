// The 12-byte MongoDB object identifier, written as 24 lowercase hex digits
// wherever it is text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace paysvc::utils {

class ObjectId {
 public:
  ObjectId() = default;  // the all-zero id
  explicit ObjectId(const std::array<uint8_t, 12>& bytes) : bytes_(bytes) {}

  // A new id: seconds since the epoch, a per-process random value, a counter.
  static ObjectId New();
  // 24 hex digits (either case); anything else is an error.
  static Result<ObjectId> FromHex(std::string_view hex);

  std::string Hex() const;
  bool IsZero() const;
  const std::array<uint8_t, 12>& Bytes() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }

  friend bool operator==(const ObjectId&, const ObjectId&) = default;
  friend auto operator<=>(const ObjectId&, const ObjectId&) = default;

 private:
  std::array<uint8_t, 12> bytes_{};
};

}  // namespace paysvc::utils
