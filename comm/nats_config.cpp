/*
 * Sends configuration requests over the bus and hands back the reply's "Result" as a string.
 * RequestConfigFor and SetConfigFor fill a request struct and pass it to RequestApi, while the
 * WriteJson and ReadJson overloads give those structs their JSON form. Nothing is cached, so each
 * call is one exchange.
 */
#include "comm/nats_config.hpp"

#include <string>

namespace paysvc::comm {

void WriteJson(utils::JsonWriter& w, const ReqConfiger& r) { w.BeginObject().Field("Name", r.Name).EndObject(); }

void WriteJson(utils::JsonWriter& w, const SetConfiger& r) {
  w.BeginObject().Field("Name", r.Name).Field("Value", r.Value).Field("DevValue", r.DevValue).EndObject();
}

namespace {

// When GetString succeeds without a value, out keeps what it held and the read still succeeds.
utils::Result<void> ReadText(const boost::json::object& obj, std::string_view key, std::string& out) {
  auto v = utils::GetString(obj, key);
  if (!v) return std::unexpected(v.error());
  if (*v) out = std::move(**v);
  return utils::Ok();
}

}  // namespace

utils::Result<void> ReadJson(const boost::json::value& jv, ReqConfiger& out) {
  if (!jv.is_object()) return utils::Fail("json: cannot unmarshal into ReqConfiger");
  return ReadText(jv.get_object(), "Name", out.Name);
}

// Stops at the first field that fails; fields read before it have already been overwritten in out.
utils::Result<void> ReadJson(const boost::json::value& jv, SetConfiger& out) {
  if (!jv.is_object()) return utils::Fail("json: cannot unmarshal into SetConfiger");
  const auto& obj = jv.get_object();
  if (auto r = ReadText(obj, "Name", out.Name); !r) return r;
  if (auto r = ReadText(obj, "Value", out.Value); !r) return r;
  return ReadText(obj, "DevValue", out.DevValue);
}

utils::Result<std::string> RequestConfigFor(NatsBus& bus, std::string_view subject, std::string_view key,
                                            Duration timeout) {
  std::string value;
  auto r = bus.RequestApi(subject, ReqConfiger{std::string(key)}, timeout, value);
  if (!r) return std::unexpected(r.error());
  return value;
}

utils::Result<std::string> SetConfigFor(NatsBus& bus, std::string_view key, std::string_view value, bool dev,
                                        Duration timeout) {
  // Both value fields start empty and dev picks one: key "mongo", value "x", dev true gives Name
  // "mongo", Value "", DevValue "x".
  SetConfiger req{std::string(key), "", ""};
  (dev ? req.DevValue : req.Value) = std::string(value);
  std::string result;
  auto r = bus.RequestApi(kSubjectSetConfig, req, timeout, result);
  if (!r) return std::unexpected(r.error());
  return result;
}

}  // namespace paysvc::comm
