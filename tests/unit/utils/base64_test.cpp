/*
 * Checks the Base64 encoder against known pairs in the standard and URL alphabets, then the
 * reverse lookup of single characters. The second test feeds the encoder's own 64-letter output to
 * Base64Value, so its index loop relies on the assertion just before it.
 */
#include "utils/base64.hpp"

#include <gtest/gtest.h>

namespace paysvc::utils {
namespace {

TEST(Base64, EncodesTheRfcVectorsInBothAlphabetsWithAndWithoutPadding) {
  struct Case {
    std::string in;
    const char* std_padded;
    const char* url_raw;
  };
  // The last two rows need an explicit length or high bytes: fb ff bf splits into the six-bit
  // values 62, 63, 62, 63, the two letters on which the alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\0\xff", 2), "AP8=", "AP8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std_padded);
    EXPECT_EQ(Base64Encode(c.in, Base64Alphabet::kUrl, false), c.url_raw);
  }
}

TEST(Base64, ValueOfEachLetterAndNothingElse) {
  // These 48 bytes hold the six-bit values 0 to 63 in order: 00 10 83 gives 0, 1, 2, 3, hence
  // "ABCD". The length is passed because the first byte is NUL.
  const std::string std_letters = Base64Encode(std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f"
                                                           "\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f"
                                                           "\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf"
                                                           "\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                                                           48));
  ASSERT_EQ(std_letters, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  for (int i = 0; i < 64; ++i) EXPECT_EQ(Base64Value(std_letters[i]), i) << std_letters[i];
  EXPECT_EQ(Base64Value('-', Base64Alphabet::kUrl), 62);
  EXPECT_EQ(Base64Value('_', Base64Alphabet::kUrl), 63);
  for (char c : {'=', '-', '_', ' ', '\0', '.'}) EXPECT_EQ(Base64Value(c), -1) << int(c);
  for (char c : {'=', '+', '/'}) EXPECT_EQ(Base64Value(c, Base64Alphabet::kUrl), -1) << c;
}

}  // namespace
}  // namespace paysvc::utils
