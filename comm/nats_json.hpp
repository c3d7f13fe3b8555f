// JSON encoding and decoding of the values that travel on the bus: the
// built-in kinds, and records through functions found next to the record
// (ADL): `void WriteJson(utils::JsonWriter&, const T&)` or
// `std::string ToJson(const T&)` to write, `utils::Result<void>
// ReadJson(const boost::json::value&, T&)` to read. Records whose reader has
// another shape are read with an explicit decoder (see MakeReplyer).
//
// Everything is written with '<', '>' and '&' escaped, as the bus expects.
#pragma once

#include <boost/json.hpp>

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace paysvc::comm {

using utils::RawJson;

// No value: a request without a body.
struct NoData {};
inline constexpr NoData kNoData{};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

}  // namespace detail

template <class T>
void WriteJsonValue(utils::JsonWriter& w, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, RawJson>) {
    w.Raw(v.text);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<U, boost::json::value>) {
    w.Value(v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t> ||
                       std::is_same_v<U, NoData>) {
    w.Null();
  } else if constexpr (detail::IsOptional<U>::value) {
    if (v.has_value()) {
      WriteJsonValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (detail::IsVector<U>::value) {
    w.BeginArray();
    for (const auto& item : v) WriteJsonValue(w, item);
    w.EndArray();
  } else if constexpr (requires { WriteJson(w, v); }) {
    WriteJson(w, v);
  } else if constexpr (requires { { ToJson(v) } -> std::convertible_to<std::string>; }) {
    w.Raw(ToJson(v));
  } else {
    static_assert(sizeof(U) == 0, "no JSON writer for this type");
  }
}

// The JSON text of a value; an error when it cannot be written (NaN, a
// writer that throws).
template <class T>
utils::Result<std::string> EncodeJson(const T& v) {
  try {
    utils::JsonWriter w(true);
    WriteJsonValue(w, v);
    return w.Take();
  } catch (const std::exception& e) {
    return utils::Fail(e.what());
  }
}

template <class T>
utils::Result<void> ReadJsonValue(const boost::json::value& jv, T& out) {
  using U = std::remove_cvref_t<T>;
  // null leaves the target as it is.
  if (jv.is_null()) {
    if constexpr (detail::IsOptional<U>::value) out.reset();
    if constexpr (std::is_same_v<U, boost::json::value>) out = nullptr;
    if constexpr (std::is_same_v<U, RawJson>) out.text = "null";
    return utils::Ok();
  }
  if constexpr (std::is_same_v<U, boost::json::value>) {
    out = jv;
    return utils::Ok();
  } else if constexpr (std::is_same_v<U, RawJson>) {
    out.text = utils::JsonWriter(true).Value(jv).Take();
    return utils::Ok();
  } else if constexpr (std::is_same_v<U, std::string>) {
    auto r = utils::AsString(jv);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return utils::Ok();
  } else if constexpr (std::is_same_v<U, bool>) {
    auto r = utils::AsBool(jv);
    if (!r) return std::unexpected(r.error());
    out = *r;
    return utils::Ok();
  } else if constexpr (std::is_same_v<U, int32_t>) {
    auto r = utils::AsInt32(jv);
    if (!r) return std::unexpected(r.error());
    out = *r;
    return utils::Ok();
  } else if constexpr (std::is_same_v<U, int64_t>) {
    auto r = utils::AsInt64(jv);
    if (!r) return std::unexpected(r.error());
    out = *r;
    return utils::Ok();
  } else if constexpr (std::is_same_v<U, double>) {
    auto r = utils::AsDouble(jv);
    if (!r) return std::unexpected(r.error());
    out = *r;
    return utils::Ok();
  } else if constexpr (detail::IsOptional<U>::value) {
    typename U::value_type inner{};
    auto r = ReadJsonValue(jv, inner);
    if (!r) return r;
    out = std::move(inner);
    return utils::Ok();
  } else if constexpr (detail::IsVector<U>::value) {
    if (!jv.is_array()) return utils::Fail("json: cannot unmarshal " + std::string(to_string(jv.kind())) + " into array");
    U items;
    for (const auto& e : jv.get_array()) {
      typename U::value_type item{};
      auto r = ReadJsonValue(e, item);
      if (!r) return r;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return utils::Ok();
  } else if constexpr (requires { { ReadJson(jv, out) } -> std::same_as<utils::Result<void>>; }) {
    return ReadJson(jv, out);
  } else {
    static_assert(sizeof(U) == 0, "no JSON reader for this type");
  }
}

// Decodes a whole JSON text into out; the error text is the parser's or the
// reader's.
template <class T>
utils::Result<void> DecodeJson(std::string_view text, T& out) {
  auto jv = utils::ParseJson(text);
  if (!jv) return std::unexpected(jv.error());
  return ReadJsonValue(*jv, out);
}

// A destination for a JSON text given as a function, for records read by a
// function of another shape: [&](std::string_view t) { ... }.
using JsonSink = std::function<utils::Result<void>(std::string_view json)>;

template <class Out>
utils::Result<void> DecodeInto(std::string_view text, Out& out) {
  if constexpr (std::is_convertible_v<Out&, const JsonSink&> && !std::is_same_v<Out, boost::json::value>) {
    return JsonSink(out)(text);
  } else {
    return DecodeJson(text, out);
  }
}

// The decode target of one request body (CreateEnity makes a fresh one per
// request, since handlers of one subject can run at the same time).
class EntityValue {
 public:
  virtual ~EntityValue() = default;
  virtual utils::Result<void> Decode(std::string_view body) = 0;
};

template <class T>
using Decoder = std::function<utils::Result<T>(std::string_view body)>;

// The decoder of the built-in kinds and of records with a ReadJson.
template <class T>
Decoder<T> JsonDecoder() {
  return [](std::string_view body) -> utils::Result<T> {
    T v{};
    auto r = DecodeJson(body, v);
    if (!r) return std::unexpected(r.error());
    return v;
  };
}

template <class T>
class TypedEntity final : public EntityValue {
 public:
  explicit TypedEntity(Decoder<T> decode) : decode_(std::move(decode)) {}
  utils::Result<void> Decode(std::string_view body) override {
    auto r = decode_(body);
    if (!r) return std::unexpected(r.error());
    value = std::move(*r);
    return utils::Ok();
  }
  T value{};

 private:
  Decoder<T> decode_;
};

// The typed value inside an entity; throws std::bad_cast on a mismatch and
// std::invalid_argument when there is none (both caught by the request guard).
template <class T>
T& EntityAs(EntityValue* v) {
  if (v == nullptr) throw std::invalid_argument("request has no decoded value");
  return dynamic_cast<TypedEntity<T>&>(*v).value;
}

// What a handler hands back: no value, or the JSON text of its value (or the
// error that writing it gave).
class ReplyValue {
 public:
  ReplyValue() = default;
  template <class T>
  static ReplyValue Of(const T& v) {
    ReplyValue r;
    r.json_ = EncodeJson(v);
    return r;
  }
  static ReplyValue FromJson(std::string json) {
    ReplyValue r;
    r.json_ = std::move(json);
    return r;
  }

  bool HasValue() const { return json_.has_value(); }
  // The JSON text, or the error of writing the value. Only with HasValue().
  const utils::Result<std::string>& Json() const { return json_.value(); }

 private:
  std::optional<utils::Result<std::string>> json_;
};

}  // namespace paysvc::comm
