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
  // Settings that are given and cannot work although the client would be
  // built (an address that is no URL, certificates whose SNs fail).
  std::vector<std::string> Faults;
  // Some credential or address of the client is given: a client meant to
  // work, so that its problems are mistakes rather than a provider left off.
  bool Configured = false;
  bool Enabled() const { return Problems.empty(); }
};

}  // namespace paysvc::pay
