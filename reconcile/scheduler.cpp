/*
 * Runs the previous Shanghai day's reconciliation from a background task and repeats it until its
 * statements are settled. StartScheduler checks the settings and builds a Scheduler, whose worker
 * asks DueDate at each tick whether a day is due and hands it to RunDate. The date found done and
 * the time of the last attempt are locals of the loop, so a restarted process asks again and
 * relies on SkipDone to pass over settled statements.
 */
#include "reconcile/scheduler.hpp"

#include <unistd.h>

#include <cstdio>

#include "log/logger.hpp"
#include "reconcile/run.hpp"
#include "utils/object_id.hpp"

namespace paysvc::reconcile {
namespace {

constexpr auto kShanghai = std::chrono::hours(8);

}  // namespace

utils::Result<int> MinutesOf(std::string_view at) {
  auto bad = [&] { return utils::Fail("Reconcile.At \"" + std::string(at) + "\" is not HH:MM"); };
  // The length test comes first, since it keeps the fixed indexes below in range: "9:30" is
  // refused, "09:30" gives 570.
  if (at.size() != 5 || at[2] != ':') return bad();
  for (size_t i : {0, 1, 3, 4})
    if (at[i] < '0' || at[i] > '9') return bad();
  const int h = (at[0] - '0') * 10 + (at[1] - '0'), m = (at[3] - '0') * 10 + (at[4] - '0');
  if (h > 23 || m > 59) return bad();
  return h * 60 + m;
}

std::string ShanghaiDate(std::chrono::system_clock::time_point t) {
  // Shifting the instant by eight hours lets plain UTC calendar arithmetic yield the Shanghai day:
  // 2027-01-02 16:30 UTC becomes 2027-01-03.
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t + kShanghai)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

std::optional<std::string> DueDate(std::chrono::system_clock::time_point now, int at_minutes) {
  // With at_minutes 630 (10:30), 02:29 UTC is local minute 629 and gives nothing; 02:30 UTC gives
  // the day before.
  const auto local = now + kShanghai;
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(local - std::chrono::floor<std::chrono::days>(local));
  if (minutes.count() < at_minutes) return std::nullopt;
  return ShanghaiDate(now - std::chrono::days(1));
}

Scheduler::Scheduler(pay::DepsPtr deps, int at_minutes, std::chrono::milliseconds tick,
                     std::shared_ptr<RunObserver> observer)
    : deps_(std::move(deps)), at_minutes_(at_minutes), tick_(tick), observer_(std::move(observer)) {
  char host[256] = {};
  (void)gethostname(host, sizeof host - 1);
  owner_ = std::string(host) + ":" + std::to_string(getpid()) + ":" + utils::ObjectId::New().Hex();
  // Started last, because Run reads owner_ and the other members as soon as the task begins.
  worker_ = utils::TaskThread("reconcile", [this](std::stop_token stop) { Run(stop); });
}

Scheduler::~Scheduler() {
  worker_.RequestStop();
  cv_.notify_all();
}

bool Scheduler::Stop(std::chrono::steady_clock::time_point deadline) {
  worker_.RequestStop();
  cv_.notify_all();
  return worker_.Stop(deadline);
}

void Scheduler::Run(std::stop_token stop) {
  const auto retry = std::chrono::minutes(std::max<int64_t>(deps_->Conf ? deps_->Conf->Reconcile.RetryMinute : 30, 1));
  std::string done;  // the last date found done
  std::optional<std::chrono::steady_clock::time_point> last;
  while (!stop.stop_requested()) {
    const auto date = DueDate(std::chrono::system_clock::now(), at_minutes_);
    const auto now = std::chrono::steady_clock::now();
    if (date && *date != done && (!last || now - *last >= retry)) {
      // Set before the run, so the retry interval counts from an attempt's start, and a failed
      // listing of the accounts waits it out too.
      last = now;
      auto run = RunDate(*deps_, *date, {owner_, std::chrono::seconds(600), true}, observer_.get());
      if (!run) {
        log::Errorf("reconcile %s: %v", *date, run.error());
      } else {
        bool complete = true;
        for (const auto& r : run->Reports) {
          complete = complete && (r.State == StatementState::kMatched || r.State == StatementState::kDifferences);
        }
        // A skipped statement is done, or being run by another instance, whose own turns see it through.
        if (complete) done = *date;
      }
    }
    // The predicate stays false, so a bare notify does not end the wait; the tick or a stop
    // request does.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, tick_, [] { return false; });
  }
}

utils::Result<std::unique_ptr<Scheduler>> StartScheduler(pay::DepsPtr deps, std::shared_ptr<RunObserver> observer) {
  if (!deps->Conf || !deps->Conf->Reconcile.Enabled) return std::unique_ptr<Scheduler>();
  auto at = MinutesOf(deps->Conf->Reconcile.At);
  if (!at) return std::unexpected(at.error());
  return std::make_unique<Scheduler>(std::move(deps), *at, std::chrono::minutes(1), std::move(observer));
}

}  // namespace paysvc::reconcile
