// The C handles of the statement readers (zlib, libzip, iconv) and of the raw
// files' GridFS bucket, each owned by
// one small type so that every exit path releases it.
#pragma once

#include <iconv.h>
#include <mongoc/mongoc.h>
#include <zip.h>
#include <zlib.h>

#include <memory>

namespace paysvc::reconcile {

struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ZipSourceDeleter {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDeleter>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileDeleter>;
using ZipSourcePtr = std::unique_ptr<zip_source_t, ZipSourceDeleter>;

struct GridfsBucketDeleter {
  void operator()(mongoc_gridfs_bucket_t* b) const { mongoc_gridfs_bucket_destroy(b); }
};
struct MongocStreamDeleter {
  void operator()(mongoc_stream_t* s) const { mongoc_stream_destroy(s); }
};
using GridfsBucketPtr = std::unique_ptr<mongoc_gridfs_bucket_t, GridfsBucketDeleter>;
using MongocStreamPtr = std::unique_ptr<mongoc_stream_t, MongocStreamDeleter>;

// iconv_t is a pointer type whose failure value is (iconv_t)-1, not null.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// A z_stream set up for inflating, ended once.
class Inflater {
 public:
  // window_bits as inflateInit2 takes them (16 + 15: gzip only).
  explicit Inflater(int window_bits) { ok_ = inflateInit2(&z_, window_bits) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream* get() { return &z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace paysvc::reconcile
