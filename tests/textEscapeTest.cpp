// Text for a terminal: nothing in it can end a line, move the cursor or start an escape
// sequence, and what is plain text stays as it is.
#include "support/textEscape.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(TextEscapeTest, NoControlReachesATerminalAsItIs) {
  struct Case {
    const char* what;
    std::string in;
    std::string text;    // TerminalText
    std::string quoted;  // Terminal, without the quotes
  };
  const Case cases[] = {
      {"plain text and UTF-8", "Tür 1A2B \"x\" \\", "Tür 1A2B \"x\" \\", R"(Tür 1A2B \"x\" \\)"},
      {"ESC starting a title and BEL ending it", "\x1b]0;owned\x07", R"(\x1b]0;owned\x07)",
       R"(\x1b]0;owned\x07)"},
      {"line ends and tabs", "a\r\nb\tc", R"(a\r\nb\tc)", R"(a\r\nb\tc)"},
      {"DEL", "D2\x7f", R"(D2\x7f)", R"(D2\x7f)"},
      {"the C1 CSI as UTF-8",
       "\xc2\x9b"
       "31m",
       R"(\xc2\x9b31m)", R"(\xc2\x9b31m)"},
      {"the first and last C1 controls, beside the first letter past them",
       "\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
      {"a byte that is no UTF-8", "a\xff", R"(a\xff)", R"(a\xff)"},
  };
  for (const Case& c : cases) {
    std::string text;
    appendEscaped(text, c.in, Escape::TerminalText);
    EXPECT_EQ(text, c.text) << c.what;
    std::string quoted;
    appendEscaped(quoted, c.in, Escape::Terminal);
    EXPECT_EQ(quoted, c.quoted) << c.what;
  }
}

}  // namespace
}  // namespace orvo
