// The plain lines that provisioning writes to standard output, and the dumps of requests,
// headers and bodies that it shows there and in its log records, secrets withheld.
#pragma once

#include <functional>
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
// values of credential headers withheld.
std::string dumpRequest(const http::Request& request);

// "{Name: value, ...}" on one line, with the values of credential headers withheld.
std::string dumpHeaders(const http::Headers& headers);

// A body as it may be shown: the values of JSON members and form fields named like the
// secrets that provisioning handles (application keys, PACs, tokens, passwords, client
// secrets, API keys and authorization values) withheld. Peers may echo what we sent them, so every
// body shown goes through here.
std::string withholdSecrets(std::string_view body);

}  // namespace orvo
