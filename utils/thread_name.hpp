// Names the calling thread as ps, top and /proc/PID/task/*/comm show it.
#pragma once

namespace paysvc::utils {

// Up to 15 characters; a longer name is cut there.
void NameThread(const char* name);

}  // namespace paysvc::utils
