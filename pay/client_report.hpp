// What building one provider client from its settings would give, found
// without any network call: the configuration check prints it.
#pragma once

#include <string>
#include <vector>

namespace paysvc::pay {

struct ClientReport {
  std::string Name;                   // the holder's field, "SingleAlipayClient"
  std::vector<std::string> Problems;  // why the service would leave it absent
  std::vector<std::string> Notes;     // what an enabled client would use, and warnings
  bool Enabled() const { return Problems.empty(); }
};

}  // namespace paysvc::pay
