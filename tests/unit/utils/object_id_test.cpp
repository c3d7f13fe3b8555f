/*
 * Checks the 12-byte identifier: its hex form in both directions, the refusal of malformed text,
 * and the creation of new values whose leading bytes hold the current time.
 */
#include "utils/object_id.hpp"

#include <gtest/gtest.h>

#include <set>

namespace paysvc::utils {
namespace {

TEST(ObjectId, HexRoundTrip) {
  const ObjectId zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Hex(), "000000000000000000000000");

  auto id = ObjectId::FromHex("65A1b2C3d4e5f60718293a4B").value();
  EXPECT_FALSE(id.IsZero());
  EXPECT_EQ(id.Hex(), "65a1b2c3d4e5f60718293a4b");
  EXPECT_EQ(id.Bytes()[0], 0x65);
  EXPECT_EQ(id.Bytes()[11], 0x4b);
  EXPECT_EQ(ObjectId::FromHex(id.Hex()).value(), id);
}

TEST(ObjectId, MalformedHex) {
  // Besides 23 and 25 characters, the rows include 24 characters with a non-hex letter or a
  // leading space, so a length check alone would not pass.
  for (const char* bad : {"", "65a1b2c3d4e5f60718293a4", "65a1b2c3d4e5f60718293a4b0", "65a1b2c3d4e5f60718293a4g",
                          " 5a1b2c3d4e5f60718293a4b", "0x a1b2c3d4e5f60718293a4b"}) {
    EXPECT_FALSE(ObjectId::FromHex(bad).has_value()) << bad;
  }
}

TEST(ObjectId, NewIdsAreDistinctAndCarryTheTime) {
  std::set<ObjectId> seen;
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  for (int i = 0; i < 1000; ++i) {
    ObjectId id = ObjectId::New();
    EXPECT_TRUE(seen.insert(id).second);
    const auto& b = id.Bytes();
    // The first four bytes are the Unix seconds, highest byte first: 65 93 7d 25 would be
    // 1704164645. The bounds leave slack for the clock moving on during the loop.
    const uint32_t secs = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    EXPECT_LE(now - 1, secs);
    EXPECT_LE(secs, now + 2);
  }
}

}  // namespace
}  // namespace paysvc::utils
