/*
 * Splits the text at commas, trims each piece and switches on the role it names; a repeated name
 * changes nothing.
 */
#include "service/roles.h"

#include <fmt/format.h>

namespace orvo {

Expected<Roles> parseRoles(std::string_view text) {
  Roles roles;
  std::size_t start = 0;
  // `<=` allows a last, empty piece: "polling," reads "polling", then an empty name that is
  // skipped. Empty text takes one such pass.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(start, end - start);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name == "callbacks") {
      roles.callbacks = true;
    } else if (name == "polling") {
      roles.polling = true;
    } else if (name == "provisioning") {
      roles.provisioning = true;
    } else if (!name.empty()) {
      return Unexpected(fmt::format(
          "Unknown role [{}] in Roles: the roles are callbacks, polling and provisioning", name));
    }
    start = end + 1;
  }
  // Text of only commas and blanks gets this far without an error, so it is refused here.
  if (!roles.callbacks && !roles.singletonSteps()) {
    return Unexpected("Roles names no role: give callbacks, polling or provisioning");
  }
  return roles;
}

}  // namespace orvo
