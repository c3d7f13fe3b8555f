// Names the calling thread as ps, top and /proc/PID/task/*/comm show it.
#pragma once

namespace paysvc::utils {

// Up to 15 characters; a longer name is cut there.
void NameThread(const char* name);

// Names the calling thread for the scope and gives it its own name back at
// the end: the threads a library starts meanwhile inherit the name, since
// they cannot be named otherwise.
class ThreadNameScope {
 public:
  explicit ThreadNameScope(const char* name);
  ~ThreadNameScope();
  ThreadNameScope(const ThreadNameScope&) = delete;
  ThreadNameScope& operator=(const ThreadNameScope&) = delete;

 private:
  char saved_[16] = {0};
};

}  // namespace paysvc::utils
