// Withholding secrets where they stand as values in what the service shows: credential header
// values, JSON members and form fields named like secrets. Everything else stays as it is, so
// unrelated text that happens to contain a secret's characters is never mangled.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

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

}  // namespace orvo
