#include "pay/wechatpay/notify.hpp"

#include "pay/wechatpay/aead.hpp"
#include "utils/json.hpp"

namespace paysvc::pay::wechatpay {

namespace {

utils::Result<void> Text(const boost::json::object& obj, std::string_view key, std::string& out) {
  auto v = utils::GetString(obj, key);
  if (!v) return std::unexpected(v.error());
  out = v->value_or("");
  return utils::Ok();
}

}  // namespace

utils::Result<NotifyRequest> ParseNotifyRequest(std::string body, std::string timestamp, std::string nonce,
                                                std::string signature, std::string serial,
                                                std::string signature_type) {
  auto doc = utils::ParseJson(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return utils::Fail("notification body is not a JSON object");
  const auto& obj = doc->as_object();
  NotifyRequest n;
  for (auto [key, field] : {std::pair{"id", &n.Id}, std::pair{"create_time", &n.CreateTime},
                            std::pair{"resource_type", &n.ResourceType}, std::pair{"event_type", &n.EventType},
                            std::pair{"summary", &n.Summary}}) {
    if (auto ok = Text(obj, key, *field); !ok) return std::unexpected(ok.error());
  }
  auto res = utils::GetObject(obj, "resource");
  if (!res) return std::unexpected(res.error());
  if (*res != nullptr) {
    NotifyResource r;
    for (auto [key, field] : {std::pair{"original_type", &r.OriginalType}, std::pair{"algorithm", &r.Algorithm},
                              std::pair{"ciphertext", &r.Ciphertext}, std::pair{"associated_data", &r.AssociatedData},
                              std::pair{"nonce", &r.Nonce}}) {
      if (auto ok = Text(**res, key, *field); !ok) return std::unexpected(ok.error());
    }
    n.Resource = std::move(r);
  }
  n.Sign = SignInfo{std::move(timestamp), std::move(nonce),     std::move(signature),
                    std::move(serial),    std::move(body),      std::move(signature_type)};
  return n;
}

utils::Result<std::string> DecryptNotifyResource(std::string_view api_v3_key, const NotifyResource& resource) {
  if (resource.Algorithm != kAeadAlgorithm) {
    return utils::Fail("unsupported resource algorithm \"" + resource.Algorithm + "\"");
  }
  return DecryptAes256Gcm(api_v3_key, resource.Nonce, resource.AssociatedData, resource.Ciphertext);
}

}  // namespace paysvc::pay::wechatpay
