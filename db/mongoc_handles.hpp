// Owning handles for every libmongoc object the store code uses,
// declared once here so that no C handle is ever released by hand.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "codec/bson_handles.hpp"

namespace paysvc::db {

// libmongoc keeps diagnostic counters in the shared-memory segment
// "/mongoc-<pid>", removed only by mongoc_cleanup. The service ends with
// quick_exit while its threads run, so it removes the segment itself.
inline void RemoveMongocCounters() {
  const std::string name = "/mongoc-" + std::to_string(::getpid());
  ::shm_unlink(name.c_str());
}

// libmongoc needs mongoc_init before its first use. The clients live as long
// as the process, so mongoc_cleanup is never called.
inline void InitMongoc() {
  static const bool done = [] {
    std::at_quick_exit(RemoveMongocCounters);
    mongoc_init();
    // The driver's own debug and info lines would mix into the console lines.
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void* data) {
          if (level <= MONGOC_LOG_LEVEL_WARNING) mongoc_log_default_handler(level, domain, message, data);
        },
        nullptr);
    return true;
  }();
  (void)done;
}

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const noexcept { mongoc_uri_destroy(u); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;

struct ClientPoolDeleter {
  void operator()(mongoc_client_pool_t* p) const noexcept { mongoc_client_pool_destroy(p); }
};
using ClientPoolPtr = std::unique_ptr<mongoc_client_pool_t, ClientPoolDeleter>;

struct DatabaseDeleter {
  void operator()(mongoc_database_t* d) const noexcept { mongoc_database_destroy(d); }
};
using DatabasePtr = std::unique_ptr<mongoc_database_t, DatabaseDeleter>;

struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const noexcept { mongoc_collection_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const noexcept { mongoc_cursor_destroy(c); }
};
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

struct ReadPrefsDeleter {
  void operator()(mongoc_read_prefs_t* r) const noexcept { mongoc_read_prefs_destroy(r); }
};
using ReadPrefsPtr = std::unique_ptr<mongoc_read_prefs_t, ReadPrefsDeleter>;

// A mongoc_client_t is not safe for concurrent use, so every operation takes
// one from the shared pool and hands it back when done.
class PooledClient {
 public:
  PooledClient(std::shared_ptr<mongoc_client_pool_t> pool)
      : pool_(std::move(pool)), client_(mongoc_client_pool_pop(pool_.get())) {}
  PooledClient(PooledClient&& o) noexcept : pool_(std::move(o.pool_)), client_(std::exchange(o.client_, nullptr)) {}
  PooledClient& operator=(PooledClient&&) = delete;
  PooledClient(const PooledClient&) = delete;
  ~PooledClient() {
    if (client_ != nullptr) mongoc_client_pool_push(pool_.get(), client_);
  }
  mongoc_client_t* get() const { return client_; }

 private:
  std::shared_ptr<mongoc_client_pool_t> pool_;
  mongoc_client_t* client_;
};

}  // namespace paysvc::db
