/*
 * Runs a task on its own thread and flags its end in state shared with the owner, since a join
 * takes no deadline.
 */
#include "utils/task_thread.hpp"

#include <condition_variable>
#include <mutex>
#include <string>

#include "utils/thread_name.hpp"

namespace paysvc::utils {

struct TaskThread::Ended {
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
};

TaskThread::TaskThread(const char* name, std::function<void(std::stop_token)> body)
    : ended_(std::make_shared<Ended>()) {
  // The lambda owns its captures and holds no this, so the TaskThread may be moved meanwhile.
  thread_ = std::jthread([name = std::string(name), body = std::move(body), ended = ended_](std::stop_token stop) {
    NameThread(name.c_str());
    body(std::move(stop));
    std::lock_guard lk(ended->m);
    ended->ended = true;
    ended->cv.notify_all();
  });
}

bool TaskThread::Stop(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  thread_.request_stop();
  {
    std::unique_lock lk(ended_->m);
    // On timeout the thread stays joinable, so Stop can be called again.
    if (!ended_->cv.wait_until(lk, deadline, [&] { return ended_->ended; })) return false;
  }
  thread_.join();
  return true;
}

}  // namespace paysvc::utils
