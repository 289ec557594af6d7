// What this instance runs, from the Roles key: the callback server with the replay of its own
// cache, the Sigfox poll with the sequence disengage, the provisioning work lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/expected.h"

namespace orvo {

struct Roles {
  bool callbacks = false;
  bool polling = false;
  bool provisioning = false;
  // The steps only one instance may run at a time.
  bool singletonSteps() const { return polling || provisioning; }
};

// Comma-separated role names, blanks around them ignored; the error names an unknown one.
Expected<Roles> parseRoles(std::string_view text);

}  // namespace orvo
