#include "utils/redis_mask.hpp"

namespace paysvc::utils {

std::string MaskRedisPassword(std::string_view conf) {
  size_t start = 0;
  for (int part = 0; part < 3; ++part) {
    const size_t hash = conf.find('#', start);
    if (hash == std::string_view::npos) return std::string(conf);
    start = hash + 1;
  }
  const size_t end = conf.find('#', start);
  std::string out(conf.substr(0, start));
  out += "***";
  if (end != std::string_view::npos) out += conf.substr(end);
  return out;
}

}  // namespace paysvc::utils
