// Escaping text for the places it is written to: JSON strings, and quoted values on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo {

enum class Escape {
  // What JSON requires: \" \\ \n \r \t \b \f, other control characters as \u00XX (lower-case
  // hex); invalid UTF-8 bytes as \ufffd.
  JsonPlain,
  // As JsonPlain, and <, > and & as \u003c, \u003e, \u0026, the separators U+2028 and U+2029 as
  // \u2028 and \u2029: the form of the platform's documents and the files they travel in.
  JsonHtmlSafe,
  // For a quoted value on a terminal: \" \\ \n \r \t, other control characters, DEL, the C1
  // controls (U+0080 to U+009F, as their two bytes) and invalid UTF-8 bytes as \xNN, so no
  // value can end a line or send escape sequences.
  Terminal,
  // For unquoted text on a terminal: as Terminal, but quotes and backslashes stay as they are.
  TerminalText,
};

// Appends the escaped text, without quotes.
void appendEscaped(std::string& out, std::string_view s, Escape style);

// Appends the escaped text within double quotes: a JSON string for the two JsonPlain and
// JsonHtmlSafe styles.
void appendQuoted(std::string& out, std::string_view s, Escape style);

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

}  // namespace orvo
