// A log file that is moved aside when it would grow past a maximum size.
//
// Opened at the first write (appending to an existing file). A write that
// would make the file larger than the maximum (or, for an existing file just
// opened, make it reach the maximum) first moves the file to
// "<name>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" (UTC, same folder) and starts a new
// empty file under the configured name. After each rotation the rotated files
// beyond the newest max_backups and those whose name time is older than
// max_age are deleted (0 for either: no such limit). Missing folders are created with mode 0744, new files
// with 0644 (both under the process umask).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "log/sink.hpp"

namespace paysvc::log {

class RotatingFile : public Sink {
 public:
  static constexpr uint64_t kMaxSize = 128ull * 1024 * 1024;
  static constexpr int kMaxBackups = 30;
  static constexpr std::chrono::hours kMaxAge{7 * 24};

  // An empty path means DefaultPath().
  explicit RotatingFile(std::string path, uint64_t max_size = kMaxSize, int max_backups = kMaxBackups,
                        std::chrono::system_clock::duration max_age = kMaxAge);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // One line in one write, under the lock that also covers a rotation.
  utils::Result<void> Write(std::string_view line) override;
  // Opens (or creates) the file now, as the first write would.
  utils::Result<void> Open() override;

  // Whether a writer on path could open it, found without creating or moving
  // anything: the file, or else the nearest folder that exists, must be
  // writable by this process's effective user. The reason when not.
  static utils::Result<void> CheckWritable(std::string path);

  const std::string& Path() const { return path_; }

  // <temporary folder>/<program name>-paysvc.log
  static std::string DefaultPath();
  // The rotated name of path for a rotation at t.
  static std::string BackupName(std::string_view path, std::chrono::system_clock::time_point t);

 private:
  utils::Result<void> OpenExistingOrNew(size_t write_len);
  utils::Result<void> Rotate();
  // Moves the current file aside (when it exists) and opens a new one;
  // true when a file was moved.
  utils::Result<bool> OpenNew();
  void RemoveOldBackups();

  const std::string path_;
  const uint64_t max_size_;
  const int max_backups_;
  const std::chrono::system_clock::duration max_age_;

  std::mutex mu_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace paysvc::log
