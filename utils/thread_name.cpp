#include "utils/thread_name.hpp"

#include <pthread.h>

#include <cstring>

namespace paysvc::utils {

void NameThread(const char* name) {
  // The kernel refuses a name of 16 or more bytes instead of cutting it.
  char cut[16] = {0};
  std::strncpy(cut, name, sizeof cut - 1);
  (void)pthread_setname_np(pthread_self(), cut);
}

ThreadNameScope::ThreadNameScope(const char* name) {
  (void)pthread_getname_np(pthread_self(), saved_, sizeof saved_);
  NameThread(name);
}

ThreadNameScope::~ThreadNameScope() { (void)pthread_setname_np(pthread_self(), saved_); }

}  // namespace paysvc::utils
