// Series of prometheus-cpp families found once and then kept. Family::Add
// builds a label map, and for a histogram its buckets, on every call: too
// dear for the paths the hooks run on (every HTTP request, bus request and
// stream push).
#pragma once

#include <atomic>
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
