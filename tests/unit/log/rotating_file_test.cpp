// The size-rotated log file, with the maximum size made small.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/rotating_file.hpp"

namespace paysvc::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    std::string tmpl = (fs::temp_directory_path() / "rotating-test-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::umask(old_umask_);
  }

  // Names in the folder other than the log file itself, sorted.
  std::vector<std::string> Backups(const std::string& dir, const std::string& log_name) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (n != log_name) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static void Touch(const fs::path& p, const std::string& content = "old\n") { std::ofstream(p) << content; }

  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST(RotatingFileNames, BackupName) {
  // 2024-03-05T06:07:09.123Z
  const auto t = system_clock::time_point(std::chrono::milliseconds(1709618829123));
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/var/log/app.log", "/var/log/app-2024-03-05T06-07-09.123.log"},
      {"logs/pay.svc.log", "logs/pay.svc-2024-03-05T06-07-09.123.log"},
      {"noext", "noext-2024-03-05T06-07-09.123"},
      {"dir.d/noext", "dir.d/noext-2024-03-05T06-07-09.123"},
  };
  for (const auto& c : cases) EXPECT_EQ(RotatingFile::BackupName(c.path, t), c.want);
  EXPECT_EQ(RotatingFile::BackupName("a.log", system_clock::time_point(std::chrono::milliseconds(5))),
            "a-1970-01-01T00-00-00.005.log");
}

TEST_F(RotatingFileTest, RotatesBeforeALineWouldPassTheMaximum) {
  const std::string path = dir_ + "/new/sub/app.log";  // folders created on the first write
  RotatingFile file(path, /*max_size=*/25);
  const auto before = system_clock::now();
  ASSERT_TRUE(file.Write("line-1 0123456789\n"));  // 18 bytes
  ASSERT_TRUE(file.Write("line-2\n"));             // 25: still fits
  ASSERT_TRUE(file.Write("line-3\n"));             // would be 32: rotate first
  const auto after = system_clock::now();

  EXPECT_EQ(Read(path), "line-3\n");
  const auto backups = Backups(dir_ + "/new/sub", "app.log");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(Read(dir_ + "/new/sub/" + backups[0]), "line-1 0123456789\nline-2\n");
  // The name holds the UTC time of the rotation.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(backups[0], m, std::regex(R"(app-(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3})\.log)")));
  const auto lo = RotatingFile::BackupName("app.log", std::chrono::floor<std::chrono::milliseconds>(before));
  const auto hi = RotatingFile::BackupName("app.log", after);
  EXPECT_LE(lo, backups[0]);
  EXPECT_GE(hi, backups[0]);

  // Modes as created (umask 022): folders rwxr--r--, files rw-r--r--.
  EXPECT_EQ(fs::status(dir_ + "/new").permissions(), fs::perms(0744));
  EXPECT_EQ(fs::status(dir_ + "/new/sub").permissions(), fs::perms(0744));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
}

TEST_F(RotatingFileTest, ExistingFileIsAppendedOrRotatedWhenItWouldReachTheMaximum) {
  const std::string small = dir_ + "/small.log";
  Touch(small, "0123456789\n");  // 11 bytes
  {
    RotatingFile file(small, 20);
    ASSERT_TRUE(file.Write("abcdefgh\n"));  // 20 would reach the maximum: rotate
  }
  EXPECT_EQ(Read(small), "abcdefgh\n");
  EXPECT_EQ(Backups(dir_, "small.log").size(), 1u);

  const std::string other = dir_ + "/other.log";
  Touch(other, "0123456789\n");
  {
    RotatingFile file(other, 21);
    ASSERT_TRUE(file.Write("abcdefgh\n"));  // 20 < 21: appended
  }
  EXPECT_EQ(Read(other), "0123456789\nabcdefgh\n");
}

TEST_F(RotatingFileTest, RefusesLinesAndPathsItCannotWrite) {
  RotatingFile file(dir_ + "/x.log", 8);
  const auto r = file.Write("123456789\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "write length 10 exceeds maximum file size 8");
  ASSERT_TRUE(file.Write("1234567\n"));

  // A folder under the file's name is neither written into nor moved aside.
  fs::create_directory(dir_ + "/taken.log");
  RotatingFile taken(dir_ + "/taken.log", 8);
  const auto t = taken.Write("1234567\n");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text, "open " + dir_ + "/taken.log: is a directory");
  EXPECT_TRUE(fs::is_directory(dir_ + "/taken.log"));
  EXPECT_EQ(Backups(dir_, "x.log"), std::vector<std::string>{"taken.log"});
}

TEST_F(RotatingFileTest, KeepsThirtyNewestAndNoneOlderThanSevenDays) {
  const std::string path = dir_ + "/app.log";
  const auto now = system_clock::now();
  // 34 recent backups (one to twenty minutes old, one per 30 s), one 8 days
  // old, and files that only look alike.
  std::set<std::string> recent;
  for (int k = 1; k <= 34; ++k) {
    const auto name = fs::path(RotatingFile::BackupName(path, now - std::chrono::seconds(30 * k))).filename();
    Touch(dir_ / name);
    recent.insert(name.string());
  }
  const auto too_old = fs::path(RotatingFile::BackupName(path, now - std::chrono::hours(24 * 8))).filename();
  Touch(dir_ / too_old);
  const std::vector<std::string> unrelated = {"app-notatime.log", "other-2024-03-05T06-07-09.123.log",
                                              "app-2024-03-05T06-07-09.123.txt"};
  for (const auto& u : unrelated) Touch(dir_ + "/" + u);

  RotatingFile file(path, 10);
  Touch(path, "123456789\n");
  ASSERT_TRUE(file.Write("next\n"));  // rotates the full file, then removes old backups

  const auto left = Backups(dir_, "app.log");
  std::vector<std::string> kept;
  for (const auto& n : left) {
    if (std::find(unrelated.begin(), unrelated.end(), n) == unrelated.end()) kept.push_back(n);
  }
  ASSERT_EQ(kept.size(), 30u);
  // The new backup and the 29 newest of the old ones; the 8-day-old one is gone.
  std::vector<std::string> want(recent.rbegin(), std::next(recent.rbegin(), 29));
  EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [&](const std::string& n) { return !recent.count(n); }), 1);
  for (const auto& w : want) EXPECT_THAT(kept, ::testing::Contains(w));
  EXPECT_THAT(kept, ::testing::Not(::testing::Contains(too_old.string())));
  for (const auto& u : unrelated) EXPECT_TRUE(fs::exists(dir_ + "/" + u)) << u;
}

TEST_F(RotatingFileTest, OldBackupsRemovedEvenUnderTheCount) {
  const std::string path = dir_ + "/app.log";
  const auto now = system_clock::now();
  const auto six_days = fs::path(RotatingFile::BackupName(path, now - std::chrono::hours(24 * 6))).filename();
  const auto eight_days = fs::path(RotatingFile::BackupName(path, now - std::chrono::hours(24 * 8))).filename();
  Touch(dir_ / six_days);
  Touch(dir_ / eight_days);
  Touch(path, "123456789\n");
  RotatingFile file(path, 10);
  ASSERT_TRUE(file.Write("x\n"));
  EXPECT_TRUE(fs::exists(dir_ / six_days));
  EXPECT_FALSE(fs::exists(dir_ / eight_days));
  EXPECT_EQ(Backups(dir_, "app.log").size(), 2u);
}

// Many threads through many rotations: every line arrives whole, once, and no
// file grows past the maximum; rotations within one millisecond lose nothing.
TEST_F(RotatingFileTest, ConcurrentWritersNeverInterleaveOrLoseLines) {
  const std::string path = dir_ + "/busy.log";
  constexpr int kThreads = 4;
  constexpr int kLines = 150;
  constexpr uint64_t kMax = 200;
  {
    RotatingFile file(path, kMax, /*max_backups=*/0);  // 0: keep every backup for the count
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&file, t] {
        for (int k = 0; k < kLines; ++k) {
          EXPECT_TRUE(file.Write("thread " + std::to_string(t) + " line " + std::to_string(k) + " ....\n"));
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::multiset<std::string> seen;
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_LE(fs::file_size(e.path()), kMax) << e.path();
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);) {
      EXPECT_TRUE(std::regex_match(l, std::regex(R"(thread \d line \d+ \.\.\.\.)"))) << l;
      seen.insert(l);
    }
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kLines; ++k) {
      EXPECT_EQ(seen.count("thread " + std::to_string(t) + " line " + std::to_string(k) + " ...."), 1u);
    }
  }
}

}  // namespace
}  // namespace paysvc::log
