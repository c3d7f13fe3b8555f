// Starts a private stack of every server and one child process, tells where
// they are, and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "tests/support/process.hpp"
#include "tests/support/stack.hpp"

int main() {
  auto stack = paysvc::testing::Stack::Start();
  auto child = paysvc::testing::Process::Spawn("/bin/sleep", {"600"});
  std::printf("dir %s\nchild %d\nready\n", stack->Dir().c_str(), static_cast<int>(child->Pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
