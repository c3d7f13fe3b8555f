// Time formats shared by the console lines and the logs.
#pragma once

#include <chrono>
#include <string>

namespace paysvc::utils {

// Local time as "YYYY-MM-DD HH:MM:SS" (console lines and log time stamps).
std::string ConsoleTimestamp(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

}  // namespace paysvc::utils
