#include "utils/object_id.hpp"

#include <atomic>
#include <chrono>
#include <random>

#include "utils/hex.hpp"

namespace paysvc::utils {

namespace {

struct ProcessPart {
  std::array<uint8_t, 5> random{};
  std::atomic<uint32_t> counter{0};

  ProcessPart() {
    std::random_device rd;
    for (auto& b : random) b = static_cast<uint8_t>(rd());
    counter = rd();
  }
};

ProcessPart& Process() {
  static ProcessPart part;
  return part;
}

}  // namespace

ObjectId ObjectId::New() {
  ProcessPart& p = Process();
  const auto secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const uint32_t n = p.counter.fetch_add(1, std::memory_order_relaxed);
  std::array<uint8_t, 12> b{};
  b[0] = static_cast<uint8_t>(secs >> 24);
  b[1] = static_cast<uint8_t>(secs >> 16);
  b[2] = static_cast<uint8_t>(secs >> 8);
  b[3] = static_cast<uint8_t>(secs);
  for (size_t i = 0; i < p.random.size(); ++i) b[4 + i] = p.random[i];
  b[9] = static_cast<uint8_t>(n >> 16);
  b[10] = static_cast<uint8_t>(n >> 8);
  b[11] = static_cast<uint8_t>(n);
  return ObjectId(b);
}

Result<ObjectId> ObjectId::FromHex(std::string_view hex) {
  if (hex.size() != 24) return Fail("the provided hex string is not a valid ObjectID");
  std::array<uint8_t, 12> b{};
  for (size_t i = 0; i < 12; ++i) {
    const int hi = HexDigit(hex[2 * i]);
    const int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("the provided hex string is not a valid ObjectID");
    b[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return ObjectId(b);
}

std::string ObjectId::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < 12; ++i) {
    out[2 * i] = kDigits[bytes_[i] >> 4];
    out[2 * i + 1] = kDigits[bytes_[i] & 0xF];
  }
  return out;
}

bool ObjectId::IsZero() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace paysvc::utils
