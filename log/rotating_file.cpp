/*
 * Appends lines to one file descriptor and, when a size check fails, renames the file aside and
 * starts afresh. Write and Open take the mutex and lead into OpenExistingOrNew or Rotate; both of
 * these reach OpenNew, which does the rename and sets the descriptor and the byte count. These
 * private steps take no lock themselves, so their caller must hold it. A rename is followed by a
 * clean-up that recognises backups purely by the time in their names, so formatting and parsing of
 * that time must stay in step.
 */
#include "log/rotating_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace paysvc::log {

namespace {

constexpr mode_t kDirMode = 0744;
constexpr mode_t kFileMode = 0644;

// "open /x/y: no such file or directory"
utils::Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // The cast matters: tolower is undefined for a negative char.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return utils::Error{std::string(op) + " " + std::string(path) + ": " + reason, err};
}

// dir + prefix + ext gives back the original path, which lets BackupName insert the time before
// the extension.
struct PathParts {
  std::string dir;     // with trailing '/', or empty
  std::string prefix;  // base name without its extension
  std::string ext;     // from the last '.' of the base name, or empty
};

PathParts Split(std::string_view path) {
  PathParts p;
  const auto slash = path.rfind('/');
  std::string_view base = path;
  if (slash != std::string_view::npos) {
    p.dir = std::string(path.substr(0, slash + 1));
    base = path.substr(slash + 1);
  }
  // Searched in the base name, so a dot in a folder name is no extension. "/a.d/pay.log" gives
  // "/a.d/", "pay" and ".log"; "x.tar.gz" gives "x.tar" and ".gz".
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) {
    p.prefix = std::string(base);
  } else {
    p.prefix = std::string(base.substr(0, dot));
    p.ext = std::string(base.substr(dot));
  }
  return p;
}

std::string FormatBackupTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch());
  auto secs = duration_cast<seconds>(ms);
  auto rem = ms - secs;
  // duration_cast truncates toward zero, so -1 ms gives 0 s and -1 ms; borrowing a second makes
  // that -1 s and 999 ms, which keeps the last field at three digits.
  if (rem.count() < 0) {  // times before 1970
    secs -= seconds(1);
    rem += seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(rem.count()));
  return buf;
}

// The time of a rotated name's "YYYY-MM-DDTHH-MM-SS.mmm" part; none when it is not one.
std::optional<std::chrono::system_clock::time_point> ParseBackupTime(std::string_view s) {
  if (s.size() != 23) return std::nullopt;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t k = 0; k < s.size(); ++k) {
    const bool digit = s[k] >= '0' && s[k] <= '9';
    // Once the shape matches, num() below can read its fields without checking for digits.
    if (kShape[k] == 'd' ? !digit : s[k] != kShape[k]) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t k = pos; k < pos + len; ++k) v = v * 10 + (s[k] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                           day{static_cast<unsigned>(num(8, 2))}};
  // The shape lets through days such as February 30; the calendar check refuses them.
  if (!ymd.ok()) return std::nullopt;
  const int h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + milliseconds(num(20, 3));
}

// mkdir -p with our folder mode.
utils::Result<void> MakeDirs(const std::string& dir) {
  if (dir.empty()) return utils::Ok();
  std::string partial;
  size_t pos = 0;
  while (pos < dir.size()) {
    const auto next = dir.find('/', pos);
    const size_t end = next == std::string::npos ? dir.size() : next;
    // Each pass makes one more leading part: "/a/b/" gives "" (skipped), "/a", then "/a/b".
    partial = dir.substr(0, end);
    pos = end + 1;
    if (partial.empty()) continue;  // the root
    // EEXIST is accepted for folders already there or just made by another process. It is also the
    // answer for a plain file of that name, hence the stat after the loop.
    if (::mkdir(partial.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return std::unexpected(ErrnoError("mkdir", partial, errno));
    }
  }
  std::string made = dir;
  while (made.size() > 1 && made.back() == '/') made.pop_back();
  struct stat st{};
  if (::stat(made.c_str(), &st) != 0) return std::unexpected(ErrnoError("stat", made, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ErrnoError("mkdir", made, ENOTDIR));
  return utils::Ok();
}

}  // namespace

RotatingFile::RotatingFile(std::string path, uint64_t max_size, int max_backups,
                           std::chrono::system_clock::duration max_age)
    : path_(path.empty() ? DefaultPath() : std::move(path)),
      max_size_(max_size),
      max_backups_(max_backups),
      max_age_(max_age) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::DefaultPath() {
  // The error_code overload reports a missing temporary folder here instead of throwing.
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return (dir / (std::string(program_invocation_short_name) + "-paysvc.log")).string();
}

std::string RotatingFile::BackupName(std::string_view path, std::chrono::system_clock::time_point t) {
  const PathParts p = Split(path);
  return p.dir + p.prefix + "-" + FormatBackupTime(t) + p.ext;
}

utils::Result<void> RotatingFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // Rotation could not make room for such a line, so it is refused before any file is opened or
  // moved.
  if (line.size() > max_size_) {
    return utils::Fail("write length " + std::to_string(line.size()) + " exceeds maximum file size " +
                       std::to_string(max_size_));
  }
  if (fd_ < 0) {
    if (auto r = OpenExistingOrNew(line.size()); !r) return r;
  } else if (size_ + line.size() > max_size_) {
    if (auto r = Rotate(); !r) return r;
  }
  std::string_view rest = line;
  // write may take part of the line; the loop sends the rest, and size_ counts the bytes that went
  // in even if a later pass fails.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write", path_, errno));
    }
    size_ += static_cast<uint64_t>(n);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return utils::Ok();
}

utils::Result<void> RotatingFile::Open() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) return utils::Ok();
  return OpenExistingOrNew(0);
}

utils::Result<void> RotatingFile::CheckWritable(std::string path) {
  if (path.empty()) path = DefaultPath();
  // EROFS counts too: a read-only mount (a unit's ProtectSystem=) is as unwritable as a mode.
  auto writable = [](const std::string& p, int mode) { return ::faccessat(AT_FDCWD, p.c_str(), mode, AT_EACCESS) == 0; };
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(ErrnoError("open", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    if (writable(path, W_OK)) return utils::Ok();
    // Saved because the folder check below may overwrite errno, and the error reported is the
    // file's own.
    const int err = errno;
    // A file that cannot be appended to is moved aside, which its folder must allow.
    std::string dir = Split(path).dir;
    if (dir.empty()) dir = ".";
    if (writable(dir, W_OK | X_OK)) return utils::Ok();
    return std::unexpected(ErrnoError("open", path, err));
  }
  if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(ErrnoError("stat", path, errno));
  // The writer makes the missing folders: the nearest one that exists must take them.
  std::string own = Split(path).dir;
  while (own.size() > 1 && own.back() == '/') own.pop_back();
  if (own.empty()) own = ".";
  std::string dir = own;
  // Climbs one folder at a time: "/a/b/c" with just "/a" present tries "/a/b", then stops at "/a".
  // A relative path ends at ".", an absolute one at "/".
  while (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(ErrnoError("stat", dir, errno));
    const auto slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ErrnoError("mkdir", own, ENOTDIR));
  // When the file's own folder exists, opening the file is what would fail; otherwise making the
  // folders is.
  if (!writable(dir, W_OK | X_OK)) return std::unexpected(ErrnoError(dir == own ? "open" : "mkdir", dir == own ? path : own, errno));
  return utils::Ok();
}

utils::Result<void> RotatingFile::OpenExistingOrNew(size_t write_len) {
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) {
    // A file where a folder belongs is reported by the folder's making.
    if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(ErrnoError("stat", path_, errno));
    // Nothing was there to move, so this path skips the clean-up of old backups.
    if (auto r = OpenNew(); !r) return std::unexpected(r.error());
    return utils::Ok();
  }
  // Never move aside (or write into) something that is not a plain file.
  if (!S_ISREG(st.st_mode)) return std::unexpected(ErrnoError("open", path_, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  // Reaching the maximum is enough here, unlike in Write: with a maximum of 100, a 90-byte file
  // and a 10-byte line rotate. Open passes 0, so a file already at the maximum is moved at once.
  if (static_cast<uint64_t>(st.st_size) + write_len >= max_size_) return Rotate();
  // No O_CREAT: a file that vanished since the stat fails here, and Rotate then creates it.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    // An old file we cannot append to is moved aside like a full one.
    return Rotate();
  }
  fd_ = fd;
  // Counting starts from the bytes already present, so the limit holds across restarts.
  size_ = static_cast<uint64_t>(st.st_size);
  return utils::Ok();
}

utils::Result<void> RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Cleared before OpenNew can fail, so that the next Write tries to open again instead of using
    // a closed descriptor.
    fd_ = -1;
  }
  auto moved = OpenNew();
  if (!moved) return std::unexpected(moved.error());
  // The clean-up returns no result: failing to delete old backups does not fail the write that
  // caused the rotation.
  if (*moved) RemoveOldBackups();
  return utils::Ok();
}

utils::Result<bool> RotatingFile::OpenNew() {
  // Repeated at each rotation, so a folder deleted while the service runs is made again.
  if (auto r = MakeDirs(Split(path_).dir); !r) return std::unexpected(r.error());
  bool moved = false;
  struct stat st{};
  if (::stat(path_.c_str(), &st) == 0) {
    auto t = std::chrono::system_clock::now();
    std::string backup = BackupName(path_, t);
    // Two rotations in one millisecond would overwrite the first backup.
    while (::access(backup.c_str(), F_OK) == 0) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(path_, t);
    }
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      const int err = errno;
      return utils::Fail("can't rename log file: " + ErrnoError("rename", path_, err).text, err);
    }
    moved = true;
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(ErrnoError("open", path_, errno));
  fd_ = fd;
  size_ = 0;
  return moved;
}

void RotatingFile::RemoveOldBackups() {
  const PathParts p = Split(path_);
  const std::string dir = p.dir.empty() ? "." : p.dir;
  const std::string prefix = p.prefix + "-";
  struct Backup {
    std::string name;
    std::chrono::system_clock::time_point t;
  };
  std::vector<Backup> backups;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  // A folder we cannot list now is listed again at the next rotation.
  if (!d) return;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    // Keeps the length subtraction below from wrapping and the prefix and extension from
    // overlapping. For "pay.log" they take 4 + 4 characters, so the live file's 7 are skipped
    // here.
    if (name.size() <= prefix.size() + p.ext.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(p.ext)) continue;
    const auto t = ParseBackupTime(name.substr(prefix.size(), name.size() - prefix.size() - p.ext.size()));
    // Leaves alone files that merely look alike, such as "pay-old.log".
    if (!t) continue;
    // The name is copied because the next readdir may overwrite the entry.
    backups.push_back({std::string(name), *t});
  }
  // Newest first, so a backup's index is the number of backups sorted ahead of it.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });
  const auto cutoff = std::chrono::system_clock::now() - max_age_;
  for (size_t k = 0; k < backups.size(); ++k) {
    // With max_backups_ at 3 and five backups, indexes 0 to 2 stay and 3 and 4 go. The age limit
    // applies independently, so it can remove backups within that count too.
    const bool surplus = max_backups_ > 0 && k >= static_cast<size_t>(max_backups_);
    const bool too_old = max_age_.count() > 0 && backups[k].t < cutoff;
    // A backup that cannot be removed now is tried again at the next rotation.
    if (surplus || too_old) (void)::unlink((p.dir + backups[k].name).c_str());
  }
}

}  // namespace paysvc::log
