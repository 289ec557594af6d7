#include "support/httpServer.h"

#include <gtest/gtest.h>

namespace orvo::http {
namespace {

TEST(HttpServerRequest, OnlyABodyOfSureLengthIsTaken) {
  const std::string head = "POST /p HTTP/1.1\r\nHost: a\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    int refusal;       // 0: taken, or short of a whole request
    const char* body;  // when taken
  };
  const Case cases[] = {
      {"a length", head + "Content-Length: 2\r\n\r\n{}", 0, "{}"},
      {"the same length twice", head + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 0, "{}"},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 0, "{}"},
      {"chunked in any case, spaced", head + "Transfer-Encoding:  Chunked \r\n\r\n0\r\n\r\n", 0,
       ""},
      {"no body", "GET /p HTTP/1.1\r\nHost: a\r\n\r\n", 0, ""},
      {"half a body", head + "Content-Length: 9\r\n\r\n{}", 0, nullptr},
      {"half a header", head, 0, nullptr},
      {"an unknown coding", head + "Transfer-Encoding: xchunked\r\n\r\nGET / HTTP/1.1\r\n\r\n", 501,
       nullptr},
      {"a coding after chunked", head + "Transfer-Encoding: chunked, identity\r\n\r\n", 501,
       nullptr},
      {"a coding before chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       nullptr},
      {"two coding fields", head + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       501, nullptr},
      {"a coding field after chunked",
       head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", 400, nullptr},
      {"chunked twice", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, nullptr},
      {"a length, then chunked", head + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, nullptr},
      {"chunked, then a length", head + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n",
       400, nullptr},
      {"an unknown coding and a length",
       head + "Transfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\n{}", 400, nullptr},
      {"two lengths", head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400, nullptr},
      {"a signed length", head + "Content-Length: +2\r\n\r\n{}", 400, nullptr},
      {"a bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400,
       nullptr},
      {"no request line", "GARBAGE\r\n\r\n", 400, nullptr},
      {"a header over 8 KiB", head + "X: " + std::string(9000, 'x') + "\r\n\r\n", 431, nullptr},
      {"a body over the limit", head + "Content-Length: 65\r\n\r\n", 413, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ParsedRequest parsed = parseServerRequest(c.bytes, 64);
    EXPECT_EQ(parsed.refusal, c.refusal);
    ASSERT_EQ(parsed.request.has_value(), c.body != nullptr);
    if (parsed.request) {
      EXPECT_EQ(parsed.request->body, c.body);
    }
  }
}

}  // namespace
}  // namespace orvo::http
