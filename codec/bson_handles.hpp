// Owning handles for the libbson objects that records, documents and queries
// are built from, declared once here so that no bson_t is released by hand.
#pragma once

#include <bson/bson.h>

#include <utility>

namespace paysvc::codec {

// bson_t carries an alignment attribute that std::unique_ptr<bson_t> would
// warn about, so the owner is a small move-only class.
class BsonPtr {
 public:
  BsonPtr() = default;
  explicit BsonPtr(bson_t* b) : b_(b) {}
  BsonPtr(BsonPtr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  BsonPtr& operator=(BsonPtr&& o) noexcept {
    if (this != &o) {
      reset();
      b_ = std::exchange(o.b_, nullptr);
    }
    return *this;
  }
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;
  ~BsonPtr() { reset(); }

  bson_t* get() const { return b_; }
  bson_t& operator*() const { return *b_; }
  bson_t* operator->() const { return b_; }
  explicit operator bool() const { return b_ != nullptr; }
  bson_t* release() { return std::exchange(b_, nullptr); }
  void reset(bson_t* b = nullptr) {
    if (b_ != nullptr) bson_destroy(b_);
    b_ = b;
  }

 private:
  bson_t* b_ = nullptr;
};

inline BsonPtr NewBson() { return BsonPtr(bson_new()); }
inline BsonPtr CopyBson(const bson_t* b) { return BsonPtr(bson_copy(b)); }

// A bson_value_t that owns its payload (texts, documents, binaries).
class BsonValue {
 public:
  BsonValue() { value_.value_type = BSON_TYPE_EOD; }
  explicit BsonValue(const bson_value_t* v) { bson_value_copy(v, &value_); }
  BsonValue(const BsonValue& o) { bson_value_copy(&o.value_, &value_); }
  BsonValue(BsonValue&& o) noexcept : value_(o.value_) { o.value_.value_type = BSON_TYPE_EOD; }
  BsonValue& operator=(BsonValue o) noexcept {
    std::swap(value_, o.value_);
    return *this;
  }
  ~BsonValue() {
    if (value_.value_type != BSON_TYPE_EOD) bson_value_destroy(&value_);
  }
  const bson_value_t* get() const { return &value_; }

 private:
  bson_value_t value_;
};

}  // namespace paysvc::codec
