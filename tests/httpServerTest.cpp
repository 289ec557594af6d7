#include "support/httpServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

// A caller on 127.0.0.1 that writes raw bytes and reads what comes back until the server closes
// or the limit passes.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  }
  ~RawConnection() { ::close(fd_); }
  void send(std::string_view bytes) const {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  std::string receiveUntilClosed(std::chrono::milliseconds limit) const {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

// A stop waits for the requests the handler holds and writes their answers, however late they
// come: with the acceptor closed and every request in the handler's hands, nothing else keeps
// the server's threads at work, and an answer given afterwards must still go out. Connections
// without a request are closed at once.
TEST(HttpServer, AStopWritesTheAnswersOfTheRequestsTheHandlerHolds) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Respond> held;
  ServerSettings settings;
  settings.listenAddress = "127.0.0.1:0";
  settings.stopGrace = std::chrono::seconds(30);
  auto server = startServer(settings, [&](ServerRequest, Respond respond) {
    std::lock_guard lock(mutex);
    held.push_back(std::move(respond));
    cv.notify_all();
  });
  ASSERT_TRUE(server) << server.error();
  const unsigned short port = (*server)->port();
  RawConnection first(port), second(port), idle(port), halfHeader(port);
  const std::string request = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}";
  first.send(request);
  second.send(request);
  halfHeader.send("POST /x HTTP/1.1\r\nHost:");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held.size() == 2; }));
  }
  std::thread stopping([&] { (*server)->stop(); });
  // Those without a request are closed without an answer while the stop waits.
  EXPECT_EQ(idle.receiveUntilClosed(std::chrono::seconds(10)), "");
  EXPECT_EQ(halfHeader.receiveUntilClosed(std::chrono::seconds(10)), "");
  {
    std::lock_guard lock(mutex);
    for (Respond& respond : held) respond({201, "text/plain", "stored"});
    // Each holds its connection, which must go before the server does.
    held.clear();
  }
  for (const RawConnection* c : {&first, &second}) {
    const std::string answer = c->receiveUntilClosed(std::chrono::seconds(10));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 201 Created\r\n")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nstored")) << answer;
  }
  stopping.join();
}

}  // namespace
}  // namespace orvo::http
