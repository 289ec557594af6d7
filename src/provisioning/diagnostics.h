// The plain lines that provisioning writes to standard output, and the withholding of secrets
// in everything it shows (those lines and its log records).
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "support/http.h"

namespace orvo {

// Writes the line and a line feed to standard output in one write, so lines of other writers
// never cut into it. A line that begins with a line feed shows an empty line first.
void writeDiagnosticLine(std::string_view line);

// Tests catch the lines here instead; nullptr restores standard output.
using DiagnosticSink = std::function<void(std::string_view line)>;
void setDiagnosticSink(DiagnosticSink sink);

// "METHOD address {Name: value, ...}" on one line: the address without its password, the
// value of every Authorization header withheld, every secret withheld (see withholdSecrets).
std::string dumpRequest(const http::Request& request,
                        std::initializer_list<std::string_view> extra = {});

// "{Name: value, ...}" on one line, with Authorization values and secrets withheld.
std::string dumpHeaders(const http::Headers& headers,
                        std::initializer_list<std::string_view> extra = {});

// The text with every occurrence of a secret replaced by kWithheld: the configured passwords,
// the Fastnet API key, the ThingPark secret, the callback token, the Basic authorization
// values built from the passwords, and the extra values given (a record's application key
// and PAC, the Comsol token). Peers may echo what we sent them, so every body we show goes
// through here.
std::string withholdSecrets(std::string_view text, std::initializer_list<std::string_view> extra);

// JSON text with the value of every member named by one of the keys (letter case ignored, at
// any depth) withheld. Valid JSON comes back compact and still valid; text that does not
// parse is scanned for "key": value pairs, so a cut-off body hides its secrets too.
std::string withholdJsonMembers(std::string_view text,
                                std::initializer_list<std::string_view> keys);

}  // namespace orvo
