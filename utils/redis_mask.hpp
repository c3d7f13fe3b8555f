// The password of a Redis setting of the "#" form hidden for the screen.
#pragma once

#include <string>
#include <string_view>

namespace paysvc::utils {

// "host:port#db#user#password" gives "host:port#db#user#***"; a text with
// fewer than four parts carries no password and is returned unchanged.
std::string MaskRedisPassword(std::string_view conf);

}  // namespace paysvc::utils
