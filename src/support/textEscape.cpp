/*
 * Appends text to a string with the escapes its style asks for. Bytes from 0x80 up go through
 * utf8SequenceLength, which decides whether a whole sequence is taken or a single bad byte is
 * escaped; ASCII goes through a switch. appendQuoted adds the surrounding quotes and leaves the
 * rest to appendEscaped.
 */
#include "support/textEscape.h"

namespace orvo {

// Needs i < s.size(), since the lead byte is read before the bounds check.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t n;
  char32_t cp;
  // C0 and C1 could start only overlong forms, so they fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 A8 gives 0x2, 0x80, then 0x2028.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

void appendEscaped(std::string& out, std::string_view s, Escape style) {
  static constexpr char hex[] = "0123456789abcdef";
  const bool htmlSafe = style == Escape::JsonHtmlSafe;
  const bool terminal = style == Escape::Terminal || style == Escape::TerminalText;
  const bool quoting = style != Escape::TerminalText;
  auto byteEscape = [&](unsigned char c) {
    out += terminal ? "\\x" : "\\u00";
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(s, i);
      if (n == 0) {
        if (terminal) {
          byteEscape(c);
        } else {
          out += "\\ufffd";
        }
        // Skips one byte only, so text after a broken sequence survives: E2 80 followed by 'a'
        // gives two escapes, then the 'a'.
        ++i;
        continue;
      }
      // The C1 controls U+0080 to U+009F (C2 80 to C2 9F) act on a terminal as ESC sequences
      // do (U+009B is CSI): written as their bytes.
      if (terminal && n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
        byteEscape(c);
        byteEscape(static_cast<unsigned char>(s[i + 1]));
      } else if (htmlSafe && n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // The 0xFE mask let through both A8 and A9, so the last byte picks the separator.
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += quoting ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoting ? "\\\\" : "\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        // The terminal styles have no short form for this one and write \x08.
        if (terminal) {
          byteEscape(c);
        } else {
          out += "\\b";
        }
        break;
      case '\f':
        if (terminal) {
          byteEscape(c);
        } else {
          out += "\\f";
        }
        break;
      default:
        if (c < 0x20 || (terminal && c == 0x7F) ||
            (htmlSafe && (c == '<' || c == '>' || c == '&'))) {
          byteEscape(c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
}

void appendQuoted(std::string& out, std::string_view s, Escape style) {
  out.push_back('"');
  appendEscaped(out, s, style);
  out.push_back('"');
}

}  // namespace orvo
