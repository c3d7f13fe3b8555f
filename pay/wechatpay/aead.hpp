// AEAD_AES_256_GCM as WeChat Pay API v3 uses it for platform certificates
// and notification resources: the key is the 32-byte API v3 key, the nonce
// and the associated data are texts given beside the ciphertext, and the
// base64 ciphertext ends with the 16-byte tag.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace paysvc::pay::wechatpay {

inline constexpr std::size_t kApiV3KeySize = 32;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kGcmNonceSize = 12;
// The only resource and certificate algorithm of API v3.
inline constexpr std::string_view kAeadAlgorithm = "AEAD_AES_256_GCM";

// The plaintext, or an error (a nonce that is not 12 bytes, bad base64, short
// text, wrong key or data).
// The error text never shows the key.
utils::Result<std::string> DecryptAes256Gcm(std::string_view api_v3_key, std::string_view nonce,
                                            std::string_view associated_data, std::string_view ciphertext_base64);

// base64(ciphertext || tag): what the provider sends; used by the test gateway.
utils::Result<std::string> EncryptAes256Gcm(std::string_view api_v3_key, std::string_view nonce,
                                            std::string_view associated_data, std::string_view plaintext);

}  // namespace paysvc::pay::wechatpay
