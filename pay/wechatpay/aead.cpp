#include "pay/wechatpay/aead.hpp"

#include "pay/crypto.hpp"

namespace paysvc::pay::wechatpay {

utils::Result<std::string> DecryptAes256Gcm(std::string_view api_v3_key, std::string_view nonce,
                                            std::string_view associated_data, std::string_view ciphertext_base64) {
  if (api_v3_key.size() != kApiV3KeySize) return utils::Fail("aes-256-gcm: the api v3 key must be 32 bytes");
  if (nonce.size() != kGcmNonceSize) return utils::Fail("aes-256-gcm: the nonce must be 12 bytes");
  auto raw = Base64Decode(ciphertext_base64);
  if (!raw) return utils::Fail("aes-256-gcm: ciphertext is not base64: " + raw.error().text);
  if (raw->size() < kGcmTagSize) return utils::Fail("aes-256-gcm: ciphertext shorter than its tag");
  return Aes256GcmDecrypt(api_v3_key, nonce, associated_data, *raw);
}

utils::Result<std::string> EncryptAes256Gcm(std::string_view api_v3_key, std::string_view nonce,
                                            std::string_view associated_data, std::string_view plaintext) {
  if (api_v3_key.size() != kApiV3KeySize) return utils::Fail("aes-256-gcm: the api v3 key must be 32 bytes");
  auto sealed = Aes256GcmEncrypt(api_v3_key, nonce, associated_data, plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  return Base64Encode(*sealed);
}

}  // namespace paysvc::pay::wechatpay
