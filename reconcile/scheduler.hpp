// The daily run of every instance: once the Shanghai clock has passed
// Reconcile.At, the day before is run (RunDate with SkipDone, so a day that
// another instance already did is left alone), and again every
// Reconcile.RetryMinute while some statement of it is not ready or failed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/deps.hpp"
#include "reconcile/observer.hpp"
#include "utils/error.hpp"

namespace paysvc::reconcile {

// "HH:MM" as minutes after midnight.
utils::Result<int> MinutesOf(std::string_view at);
// The Shanghai date of an instant, "YYYY-MM-DD".
std::string ShanghaiDate(std::chrono::system_clock::time_point t);

// The date to run at now, if any: the day before, once At has passed.
std::optional<std::string> DueDate(std::chrono::system_clock::time_point now, int at_minutes);

class Scheduler {
 public:
  // tick: how often the clock is looked at; observer: told of every statement run (may be none).
  Scheduler(pay::DepsPtr deps, int at_minutes, std::chrono::milliseconds tick = std::chrono::minutes(1),
            std::shared_ptr<RunObserver> observer = nullptr);
  ~Scheduler();  // stops the task and waits for it
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

 private:
  void Run(std::stop_token stop);

  pay::DepsPtr deps_;
  int at_minutes_;
  std::chrono::milliseconds tick_;
  std::shared_ptr<RunObserver> observer_;
  std::string owner_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread worker_;  // last: stopped before the state above goes
};

// None when Reconcile.Enabled is false; fails on an At that is no HH:MM.
utils::Result<std::unique_ptr<Scheduler>> StartScheduler(pay::DepsPtr deps,
                                                         std::shared_ptr<RunObserver> observer = nullptr);

}  // namespace paysvc::reconcile
