/*
 * Fetches the connection list of the NATS monitoring endpoint with curl and reduces its JSON to
 * how many subscriptions match a subject exactly, and in which queue groups.
 */
#include "tests/integration/comm/bus_fixture.hpp"

#include <boost/json.hpp>

namespace paysvc::comm::test {

SubInfo SubsOf(const std::string& monitor_url, const std::string& subject) {
  std::string body = testing::RunCommand("curl -sf '" + monitor_url + "/connz?subs=detail&limit=1024'");
  auto jv = boost::json::parse(body);
  SubInfo info;
  for (const auto& conn : jv.at("connections").as_array()) {
    const auto& c = conn.as_object();
    auto it = c.find("subscriptions_list_detail");
    if (it == c.end()) continue;
    for (const auto& s : it->value().as_array()) {
      const auto& sub = s.as_object();
      if (sub.at("subject").as_string() != subject) continue;
      ++info.count;
      auto q = sub.find("qgroup");
      // Adds one entry per match, so queues.size() equals count; a subscription without a group
      // adds an empty string.
      info.queues.emplace_back(q == sub.end() ? "" : std::string(q->value().as_string()));
    }
  }
  return info;
}

}  // namespace paysvc::comm::test
