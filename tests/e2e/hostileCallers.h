// Callers that mean harm to a server's connection cap, and one that means none but sits far
// away, for the end-to-end tests of the callback and metrics servers: a holder that sends a
// header and the first byte of a body on each connection and closes each before it is 10 s old,
// a churner of TLS ClientHellos, and a relay that carries a caller's bytes from another loopback
// address with a delay each way.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvo::e2e {

// A connection from `source` (a loopback address) to 127.0.0.1:port, or -1.
inline int connectFrom(const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is chosen at connect, not at bind: thousands of connections a second leave too
  // many closed ones behind for a port of their own each.
  const int late = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status of the answer to `request` on a new connection from `source`, read until the
// service closes or `limit` passes; 0 when no answer came.
inline int statusFrom(const std::string& source, std::uint16_t port, const std::string& request,
                      std::chrono::milliseconds limit) {
  const int fd = connectFrom(source, port);
  if (fd < 0) return 0;
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (answer.find("\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

// A relay on 127.0.0.1 that carries each connection to the service from `source`, every byte
// `oneWay` late in each direction: a caller that far away from the service.
class DistantRelay {
 public:
  DistantRelay(std::uint16_t servicePort, std::string source, std::chrono::milliseconds oneWay)
      : servicePort_(servicePort), source_(std::move(source)), oneWay_(oneWay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~DistantRelay() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : pumps_) t.join();
    ::close(listener_);
  }
  DistantRelay(const DistantRelay&) = delete;
  DistantRelay& operator=(const DistantRelay&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  struct Chunk {
    std::chrono::steady_clock::time_point due;
    std::string bytes;  // empty: the end of the stream
  };

  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int caller = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (caller < 0) continue;
      const int service = connectFrom(source_, servicePort_);
      if (service < 0) {
        ::close(caller);
        continue;
      }
      std::lock_guard lock(mutex_);
      pumps_.emplace_back([this, caller, service] { pump(caller, service); });
    }
  }

  // Both directions of one connection, each chunk sent once it is due.
  void pump(int caller, int service) {
    const int fds[2] = {caller, service};
    std::deque<Chunk> queues[2];  // [0]: towards the service, [1]: towards the caller
    bool reading[2] = {true, true};
    bool ended[2] = {false, false};
    char buffer[16384];
    while (!stop_ && !(ended[0] && ended[1])) {
      const auto now = std::chrono::steady_clock::now();
      int timeout = 20;
      for (const auto& q : queues) {
        if (q.empty()) continue;
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(q.front().due - now).count();
        timeout = std::max(0, std::min<int>(timeout, static_cast<int>(wait)));
      }
      pollfd p[2] = {{fds[0], static_cast<short>(reading[0] ? POLLIN : 0), 0},
                     {fds[1], static_cast<short>(reading[1] ? POLLIN : 0), 0}};
      ::poll(p, 2, timeout);
      for (int side = 0; side < 2; ++side) {
        if (!reading[side] || (p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(fds[side], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) continue;
        const auto due = std::chrono::steady_clock::now() + oneWay_;
        if (n <= 0) {
          reading[side] = false;
          queues[side].push_back({due, ""});
        } else {
          queues[side].push_back({due, std::string(buffer, static_cast<std::size_t>(n))});
        }
      }
      for (int side = 0; side < 2; ++side) {
        const int to = fds[1 - side];
        while (!queues[side].empty() &&
               queues[side].front().due <= std::chrono::steady_clock::now()) {
          const Chunk& c = queues[side].front();
          if (c.bytes.empty()) {
            ::shutdown(to, SHUT_WR);
            ended[side] = true;
          } else {
            (void)::send(to, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
          }
          queues[side].pop_front();
        }
      }
    }
    ::close(caller);
    ::close(service);
  }

  std::uint16_t servicePort_;
  std::string source_;
  std::chrono::milliseconds oneWay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;
};

// Runs `work` on a thread of its own until destroyed; `work` gets the flag that says stop.
class Background {
 public:
  explicit Background(std::function<void(const std::atomic<bool>& stop)> work)
      : thread_([this, work = std::move(work)] { work(stop_); }) {}
  ~Background() {
    stop_ = true;
    thread_.join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Opens a connection from 127.0.0.1 every `every` that sends a request header and the first
// byte of its body, and closes each once it is `lifetime` old, never as old as the 10 s after
// which a held body used to count as idle. Faster than the cap lets in: every place a closed
// one gives up is taken again within `every`.
class BodyHolder {
 public:
  BodyHolder(std::uint16_t port, std::string path, std::chrono::milliseconds every,
             std::chrono::milliseconds lifetime)
      : work_([this, port, path = std::move(path), every, lifetime](const std::atomic<bool>& stop) {
          const std::string held =
              "POST " + path + " HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n{";
          std::deque<std::pair<std::chrono::steady_clock::time_point, int>> open;
          auto next = std::chrono::steady_clock::now();
          while (!stop) {
            std::this_thread::sleep_until(next += every);
            const auto now = std::chrono::steady_clock::now();
            while (!open.empty() && now - open.front().first >= lifetime) {
              ::close(open.front().second);
              open.pop_front();
            }
            const int fd = connectFrom("127.0.0.1", port);
            if (fd < 0) continue;
            (void)::send(fd, held.data(), held.size(), MSG_NOSIGNAL);
            open.emplace_back(now, fd);
            ++opened_;
          }
          for (const auto& [at, fd] : open) ::close(fd);
        }) {}

  std::size_t opened() const { return opened_; }

 private:
  std::atomic<std::size_t> opened_{0};
  Background work_;
};

// A TLS 1.2/1.3 ClientHello as OpenSSL's client sends it.
inline std::string clientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);  // owns both
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);  // writes the hello, then wants the server's answer
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(std::max(0L, n)));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// Opens `perSecond` connections a second from 127.0.0.1 that each send a ClientHello and then
// nothing, keeping the newest `keep` open: handshakes begun faster than a caller far away can
// finish one.
class HelloChurner {
 public:
  HelloChurner(std::uint16_t port, int perSecond, std::size_t keep)
      : work_([this, port, perSecond, keep](const std::atomic<bool>& stop) {
          const std::string hello = clientHello();
          const auto interval = std::chrono::nanoseconds(1'000'000'000 / perSecond);
          std::deque<int> open;
          auto next = std::chrono::steady_clock::now();
          while (!stop) {
            const auto now = std::chrono::steady_clock::now();
            if (next > now) std::this_thread::sleep_until(next);
            // A machine too busy to keep the pace starts again from now, without a burst.
            next = std::max(next, now - std::chrono::milliseconds(100)) + interval;
            const int fd = connectFrom("127.0.0.1", port);
            if (fd < 0) continue;
            (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ++sent_;
            open.push_back(fd);
            if (open.size() > keep) {
              ::close(open.front());
              open.pop_front();
            }
          }
          for (const int fd : open) ::close(fd);
        }) {}

  std::size_t sent() const { return sent_; }

 private:
  std::atomic<std::size_t> sent_{0};
  Background work_;
};

// Calls `call` once a second for `seconds` seconds (the next one at once when a call took
// longer) and returns what each gave.
template <class Call>
auto everySecond(int seconds, Call call) {
  std::vector<decltype(call())> out;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_until(start + std::chrono::seconds(i));
    out.push_back(call());
  }
  return out;
}

}  // namespace orvo::e2e
