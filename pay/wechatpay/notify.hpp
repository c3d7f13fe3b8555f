// WeChat Pay API v3 notifications: the posted record, its signature
// headers, and the decryption of its resource with the API v3 key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pay/wechatpay/certificates.hpp"
#include "utils/error.hpp"

namespace paysvc::pay::wechatpay {

struct NotifyResource {
  std::string OriginalType;    // "original_type"
  std::string Algorithm;       // "algorithm"
  std::string Ciphertext;      // "ciphertext" (base64)
  std::string AssociatedData;  // "associated_data"
  std::string Nonce;           // "nonce"
};

struct NotifyRequest {
  std::string Id;            // "id"
  std::string CreateTime;    // "create_time"
  std::string ResourceType;  // "resource_type"
  std::string EventType;     // "event_type"
  std::string Summary;       // "summary"
  std::optional<NotifyResource> Resource;
  SignInfo Sign;  // the Wechatpay- headers and the raw body, for VerifySign
};

// Decodes a notification body; the error is the JSON decoder's text. Unknown
// members are ignored, a member of the wrong type is an error.
utils::Result<NotifyRequest> ParseNotifyRequest(std::string body, std::string timestamp, std::string nonce,
                                                std::string signature, std::string serial,
                                                std::string signature_type = {});

// The plaintext of a resource ("algorithm" exactly AEAD_AES_256_GCM, with its
// 12-byte nonce and associated data).
utils::Result<std::string> DecryptNotifyResource(std::string_view api_v3_key, const NotifyResource& resource);

}  // namespace paysvc::pay::wechatpay
