// Withholding secrets in what the service shows: where they stand as values (credential header
// values, JSON members and form fields named like secrets), and, in free text that a peer sent,
// wherever a secret value the service knows appears. Other text stays as it is.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// What stands in place of a withheld value.
inline constexpr const char* kWithheld = "<withheld>";

// Headers whose value is a credential: Authorization, Proxy-Authorization, Cookie, Set-Cookie,
// and names that speak of a token, secret, password or API key (X-Api-Key, X-Auth-Token), in
// any letter case.
bool isCredentialHeader(std::string_view name);

// JSON text with the value of every member named by one of the keys (letter case ignored, at
// any depth) withheld. Valid JSON keeps every other token as it was and stays valid; text
// that does not parse is scanned for "key": value pairs, so a cut-off body hides its secrets
// too.
std::string withholdJsonMembers(std::string_view text,
                                std::initializer_list<std::string_view> keys);

// Form text (name=value&name=value) with the value of every field named by one of the keys
// (letter case ignored) withheld.
std::string withholdFormFields(std::string_view text, std::initializer_list<std::string_view> keys);

// Secret values are looked for only from this length on: a shorter one would mangle unrelated
// text (host names, numbers, words) wherever its few characters happen to appear.
inline constexpr std::size_t kShortestMaskedSecret = 6;

// The secret values the service knows (passwords, tokens, keys, the PAC of the device in hand),
// withheld wherever they appear in free text that a peer sent: peers echo what they were sent
// ("PAC 0A1B2C3D4E5F6A7B is not valid"). Letter case is ignored, since a hexadecimal value may
// come back in either case. A value and a copy are cheap; empty values and values shorter than
// kShortestMaskedSecret are left out.
class SecretMask {
 public:
  SecretMask() = default;
  explicit SecretMask(const std::vector<std::string>& values);
  // A copy that withholds this value too.
  SecretMask with(std::string_view value) const;
  // The text with every occurrence of a value replaced by kWithheld.
  std::string apply(std::string_view text) const;

 private:
  void add(std::string_view value);
  std::vector<std::string> values_;  // in lower case, the longest first
};

}  // namespace orvo
