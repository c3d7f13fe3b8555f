// Series of prometheus-cpp families found once and then kept. Family::Add
// builds a label map, and for a histogram its buckets, on every call: too
// dear for the paths the hooks run on (every HTTP request, bus request and
// stream push).
#pragma once

#include <array>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace paysvc::metrics {

// One series added on its first use, so that the exposition lists only the
// label sets that happened. Family::Add gives the same series for the same
// labels, so threads racing here all store the same pointer.
template <class T>
class FirstUse {
 public:
  template <class Add>
  T& Get(Add&& add) {
    T* p = p_.load(std::memory_order_acquire);
    if (p == nullptr) {
      p = &add();
      p_.store(p, std::memory_order_release);
    }
    return *p;
  }

 private:
  std::atomic<T*> p_{nullptr};
};

// A table key of several label values, kept on the stack unless it is long
// (fmt or a std::string cost more than the rest of a hook). The parts are
// joined by NUL, which no label value holds.
class SeriesKey {
 public:
  SeriesKey& Add(std::string_view part) {
    if (parts_++ != 0) Put({"", 1});
    Put(part);
    return *this;
  }
  SeriesKey& Add(int value) {
    std::array<char, 12> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    return Add(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
  }
  std::string_view View() const { return spilled_ ? std::string_view(long_) : std::string_view(buf_.data(), size_); }

 private:
  void Put(std::string_view s) {
    if (!spilled_ && size_ + s.size() <= buf_.size()) {
      std::memcpy(buf_.data() + size_, s.data(), s.size());
      size_ += s.size();
      return;
    }
    if (!spilled_) long_.assign(buf_.data(), size_);
    spilled_ = true;
    long_.append(s);
  }

  std::array<char, 120> buf_;
  std::size_t size_ = 0;
  int parts_ = 0;
  bool spilled_ = false;
  std::string long_;
};

// The series of each key, made once; entries are never removed, so the
// references handed out stay valid for the table's life. Keys come from
// fixed sets, so the table stays small.
template <class Series>
class SeriesTable {
 public:
  // The entry of key; the first time, default-built and handed to
  // init(Series&) under the table's lock.
  template <class Init>
  Series& Get(std::string_view key, Init&& init) {
    {
      std::shared_lock lock(mu_);
      if (auto it = map_.find(key); it != map_.end()) return it->second;
    }
    std::unique_lock lock(mu_);
    auto [it, added] = map_.try_emplace(std::string(key));
    if (added) init(it->second);
    return it->second;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::shared_mutex mu_;
  std::unordered_map<std::string, Series, Hash, std::equal_to<>> map_;
};

}  // namespace paysvc::metrics
