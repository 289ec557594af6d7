// Measures the delivery road of the real binary, from callback (or poll) to platform.
//
// Callback mode: callbacks, each from a device of its own, are offered to the data route at a
// fixed rate for a while, open loop (a callback is due at its time whether or not earlier ones
// were answered; keep-alive connections are opened as the load needs them). A stand-in
// platform knows every device and answers each lookup and upload after a delay; with a cap it
// takes at most that many requests at once and answers 429 beyond. Prints what was offered and
// answered, what the platform received while sending, the backlog when sending stopped, the
// time to drain it, the latency from a callback's sending to the arrival of its upload and the
// 429 answers; fails on any callback answered 201 and never uploaded, and on any duplicate.
// A backlog of stored files (one device each) may wait in the cache before start: its drain is
// timed from the platform's first request to its last upload.
//
// Poll mode (--poll N): one poll of N Sigfox devices, a stand-in Sigfox API answering each
// device's page of one message after the delay; timed from the platform's device list request
// to the last upload. The poll comes one PollFreqMinute (1 minute) after start.
//
//   deliveryBench BINARY [--rate R] [--seconds D] [--delay-ms MS] [--cap C]
//                 [--retry-after S] [--concurrency K] [--backlog N] [--poll N]
//                 [--poll-concurrency K] [--drain-seconds S] [--connections N]
//                 [--fail-one-in N] [--level LEVEL] [--metrics] [--pin]
// --concurrency sets ReplayConcurrency and --poll-concurrency PollConcurrency; 0 (the default)
// leaves the service's own default. --retry-after makes the platform's 429s ask for that many
// seconds. --fail-one-in N makes the platform answer 500 to one upload in N at random (each one
// sent again later by the service, so still delivered once). --pin puts the service on the last
// processor and the sender and the stand-in platform (this process) on the others, where there are
// two or more, so that the service's own cost stands apart from theirs. DELIVERY_BENCH_HEADER=1
// prints the column names first.
//
// Besides its line each run prints the service's CPU time (user and system) per file it
// delivered, split into storing (every thread but the engine's and the file thread) and
// delivering (those two, which run the road and its file work), the share of a core the engine's
// thread and the others used while sending (over the drain for a backlog), its resident memory
// before the load and after, and, with --metrics, the path of the adaptive limit of requests in
// flight, once a second. Columns besides the obvious: peak, the most requests the platform held at
// once; late_ms, the p99 of how late a callback went out after its due time (more than a few ms:
// the sender did not keep pace, the figures understate the load); conns, the sender's connections
// at most.
#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/http.h"
#include "support/processRunner.h"
#include "support/standIn.h"
#include "support/tempDir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// Frame type 2, twelve bytes: one result frame document per message.
constexpr std::string_view kPayload = "0250143C640AFE0100000001";
constexpr std::string_view kLookupPath = "/orvoservice/iot/device";
constexpr std::string_view kUploadPath = "/orvoservice/iot/update";

struct Settings {
  std::string binary;
  int rate = 0;  // callbacks a second; 0: one callback, which wakes the replay of a backlog
  int seconds = 30;
  int delayMs = 20;
  int cap = 0;  // requests the platform takes at once; 0: any number
  int retryAfter = -1;
  int failOneIn = 0;  // uploads answered 500 at random, one in so many; 0: none
  int concurrency = 0;
  int backlog = 0;
  int poll = 0;
  int pollConcurrency = 0;
  int drainSeconds = 120;
  int connections = 1000;
  std::string level = "info";
  bool metrics = false;
  bool pin = false;
};

// The CPU time (user and system) in a /proc stat file: the process's, or one thread's.
double statCpuSeconds(const fs::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The fields after the command's closing parenthesis: state is the 3rd, utime the 14th.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; fields >> field; ++n) {
    if (n == 14 || n == 15) ticks += std::atof(field.c_str());
    if (n == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU time (user and system) a process used so far.
double cpuSeconds(pid_t pid) {
  return std::max(0.0, statCpuSeconds(fmt::format("/proc/{}/stat", pid)));
}

// Each live thread of a process (by id): its name and the CPU time (user and system) it used so
// far, from /proc. A thread that ended is missing: its time is in the process's alone.
struct ThreadCpu {
  std::string name;
  double seconds = 0;
};
std::map<std::string, ThreadCpu> threadCpu(pid_t pid) {
  std::map<std::string, ThreadCpu> threads;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream comm(task.path() / "comm");
    ThreadCpu thread;
    std::getline(comm, thread.name);
    thread.seconds = statCpuSeconds(task.path() / "stat");
    if (thread.seconds < 0) continue;  // ended meanwhile
    threads.emplace(task.path().filename().string(), std::move(thread));
  }
  return threads;
}

// The engine's thread runs the delivery road (its requests), the file thread its file work
// (reads, removals, moves); every other thread of the service takes callbacks in and stores them
// (the server's, the cache writer's, the tally's) or idles (the main loop's). So those two
// threads' CPU is what delivering costs, the rest what storing costs, in the same run and under
// the same load; a run that stores only would miss what one side does to the other (cache
// misses, wake-ups, the disk).
constexpr std::string_view kEngineThread = "orvo-engine";
constexpr std::string_view kFileThread = "orvo-files";

struct CpuSplit {
  double delivering = 0;  // the engine's thread and the file thread
  double engine = 0;      // the engine's thread alone
  double storing = 0;     // every other thread, ended ones included
  bool named = false;     // whether a thread carries the engine's name (an older binary: no)
  // Seconds of CPU by thread name, with the number of threads of that name.
  std::map<std::string, std::pair<double, int>> byName;
};

CpuSplit splitCpu(const std::map<std::string, ThreadCpu>& before,
                  const std::map<std::string, ThreadCpu>& after, double processSeconds) {
  CpuSplit split;
  double threads = 0;
  for (const auto& [tid, thread] : after) {
    const auto was = before.find(tid);
    const double used = thread.seconds - (was != before.end() ? was->second.seconds : 0.0);
    threads += used;
    auto& [seconds, count] = split.byName[thread.name];
    seconds += used;
    ++count;
    if (thread.name.starts_with(kEngineThread)) {
      split.delivering += used;
      split.engine += used;
      split.named = true;
    } else if (thread.name.starts_with(kFileThread)) {
      split.delivering += used;
    }
  }
  split.storing = std::max(0.0, processSeconds - split.delivering);
  if (processSeconds > threads + 0.01)
    split.byName["(ended threads)"] = {processSeconds - threads, 0};
  return split;
}

// "orvo-engine 64 %, orvo-http x2 21 %, ...": each name's share of a core over `seconds`.
std::string sharesOfCore(const CpuSplit& split, double seconds) {
  std::vector<std::pair<double, std::string>> shares;
  for (const auto& [name, used] : split.byName) {
    if (used.first < 0.005) continue;
    shares.emplace_back(used.first,
                        used.second > 1 ? fmt::format("{} x{}", name, used.second) : name);
  }
  std::sort(shares.rbegin(), shares.rend());
  std::string text;
  for (const auto& [used, name] : shares) {
    text += fmt::format("{}{} {:.0f} %", text.empty() ? "" : ", ", name, 100 * used / seconds);
  }
  return text;
}

// The resident memory of a process in MiB, from /proc.
double residentMiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// Puts a process (0: this one) on the given processors.
void pinTo(pid_t pid, int first, int last) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  (void)::sched_setaffinity(pid, sizeof set, &set);
}

double secondsBetween(TimePoint from, TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

// Device names tell where a message came from: C callbacks, B stored files, P polled devices.
std::string deviceName(char kind, std::size_t index) {
  return fmt::format("{}{:07X}", kind, index);
}

std::string queryValue(std::string_view query, std::string_view name) {
  const std::string key = std::string(name) + "=";
  for (std::size_t at = 0; at < query.size();) {
    std::size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    if (query.substr(at, key.size()) == key) {
      return std::string(query.substr(at + key.size(), end - at - key.size()));
    }
    at = end + 1;
  }
  return {};
}

// What the stand-in platform saw. Handlers run on its one I/O thread; the driver reads under
// the lock.
struct PlatformRecord {
  std::mutex mutex;
  struct Upload {
    int count = 0;
    TimePoint first;
  };
  std::unordered_map<std::string, Upload> uploads;  // taken uploads by device (serial)
  std::optional<TimePoint> firstRequest;
  std::optional<TimePoint> deviceList;  // the poll's first device list request
  std::size_t requests = 0;
  std::size_t refused = 0;             // answered 429
  std::size_t failed = 0;              // answered 500 at random
  std::size_t callbacksDelivered = 0;  // devices C... with an upload taken
  std::size_t storedDelivered = 0;     // devices B...
  int inFlight = 0;                    // I/O thread only
  int peak = 0;
};

class Platform {
 public:
  explicit Platform(const Settings& s) : record_(std::make_shared<PlatformRecord>()) {
    const auto delay = std::chrono::milliseconds(s.delayMs);
    const int cap = s.cap;
    const int retryAfter = s.retryAfter;
    const int pollDevices = s.poll;
    const int failOneIn = s.failOneIn;
    auto random = std::make_shared<std::mt19937>(7);
    auto record = record_;
    // Takes the request, or refuses it at once when the platform holds `cap` already.
    auto admit = [record, delay, cap, retryAfter](orvo::Answer answer) {
      if (cap > 0 && record->inFlight >= cap) {
        std::lock_guard lock(record->mutex);
        ++record->refused;
        orvo::Answer busy = orvo::Answer::json(429, R"({"message":"too many requests"})");
        if (retryAfter >= 0) busy.headers.push_back({"Retry-After", std::to_string(retryAfter)});
        return busy;
      }
      ++record->inFlight;
      {
        std::lock_guard lock(record->mutex);
        record->peak = std::max(record->peak, record->inFlight);
      }
      answer.delay = delay;
      answer.onEnd = [record] { --record->inFlight; };
      return answer;
    };
    auto note = [record](const orvo::RecordedRequest& r) {
      std::lock_guard lock(record->mutex);
      ++record->requests;
      if (!record->firstRequest) record->firstRequest = r.arrival;
    };
    standIn_.handle("GET", kLookupPath, [=](const orvo::RecordedRequest& r) {
      note(r);
      const std::string euid = queryValue(r.query, "euid");
      if (!euid.empty()) {
        return admit(orvo::Answer::json(
            200, R"({"result":{"list":[{"DeviceId":1,"euid":")" + euid + R"("}]}})"));
      }
      // The poll's list of Sigfox devices (those with a PAC), a page at a time.
      {
        std::lock_guard lock(record->mutex);
        if (!record->deviceList) record->deviceList = r.arrival;
      }
      const long offset = std::atol(queryValue(r.query, "offset").c_str());
      const long limit = std::atol(queryValue(r.query, "limit").c_str());
      const long lastUpdated =
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(1))
              .count();
      std::string list;
      for (long i = std::max(0L, offset); i < std::min<long>(pollDevices, offset + limit); ++i) {
        if (!list.empty()) list += ',';
        list += fmt::format(R"({{"DeviceId":{},"euid":"{}","pac":"0123456789ABCDEF",)"
                            R"("DeviceCommunication":3,"DeviceLastUpdated":{}}})",
                            i + 1, deviceName('P', static_cast<std::size_t>(i)), lastUpdated);
      }
      return admit(orvo::Answer::json(200, R"({"result":{"list":[)" + list + "]}}"));
    });
    standIn_.handle("POST", kUploadPath, [=](const orvo::RecordedRequest& r) {
      note(r);
      bool fail = false;
      if (failOneIn > 0) {
        std::lock_guard lock(record->mutex);
        fail = (*random)() % static_cast<unsigned>(failOneIn) == 0;
        record->failed += fail ? 1 : 0;
      }
      orvo::Answer answer = admit(fail ? orvo::Answer::json(500, R"({"message":"overloaded"})")
                                       : orvo::Answer::json(200, "{}"));
      if (answer.status != 200) return answer;
      constexpr std::string_view kSerial = R"("serial":")";
      std::string serial = "?";
      if (const std::size_t at = r.body.find(kSerial); at != std::string::npos) {
        const std::size_t from = at + kSerial.size();
        serial = r.body.substr(from, r.body.find('"', from) - from);
      }
      std::lock_guard lock(record->mutex);
      PlatformRecord::Upload& upload = record->uploads[serial];
      if (upload.count++ == 0) {
        upload.first = r.arrival;
        record->callbacksDelivered += serial[0] == 'C';
        record->storedDelivered += serial[0] == 'B';
      }
      return answer;
    });
  }

  std::string url() const { return standIn_.url(); }
  PlatformRecord& record() { return *record_; }
  // The stand-in keeps every request; the driver needs none of them.
  void forgetRequests() { standIn_.clearRequests(); }

 private:
  std::shared_ptr<PlatformRecord> record_;
  orvo::StandIn standIn_;
};

// Offers callbacks open loop on its own I/O thread: callback i is due at start + i / rate and
// goes out on an idle keep-alive connection, on a new one while fewer than `connections` are
// open, or else as soon as one is free.
class Sender {
 public:
  Sender(std::uint16_t port, std::size_t total, double rate, int connections)
      : endpoint_(asio::ip::make_address_v4("127.0.0.1"), port),
        total_(total),
        rate_(rate),
        maxConnections_(connections),
        sent_(total),
        status_(total, 0),
        timer_(io_) {}

  ~Sender() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void start(TimePoint at) {
    start_ = at;
    timer_.expires_at(at);
    timer_.async_wait([this](beast::error_code) { tick(); });
    thread_ = std::thread([this] { io_.run(); });
  }

  // True once every callback had its answer (or failed); false after the timeout.
  bool waitForAnswers(std::chrono::seconds timeout) {
    const TimePoint end = SteadyClock::now() + timeout;
    while (finished_.load() < total_) {
      if (SteadyClock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  TimePoint due(std::size_t i) const {
    return start_ + std::chrono::duration_cast<SteadyClock::duration>(
                        std::chrono::duration<double>(static_cast<double>(i) / rate_));
  }
  // Read once the sender has stopped.
  const std::vector<TimePoint>& sent() const { return sent_; }
  const std::vector<int>& status() const { return status_; }  // 0: no answer
  int peakConnections() const { return peakOpen_; }

 private:
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    bhttp::response<bhttp::string_body> response;
    bool fresh = false;  // no exchange on it yet
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  void tick() {
    const TimePoint now = SteadyClock::now();
    while (next_ < total_ && due(next_) <= now) dispatch(next_++);
    if (next_ < total_) {
      timer_.expires_at(due(next_));
      timer_.async_wait([this](beast::error_code) { tick(); });
    }
  }

  void dispatch(std::size_t i) {
    if (!idle_.empty()) {
      // The longest idle first, so that no connection idles into the service's time-out.
      ConnectionPtr c = idle_.front();
      idle_.pop_front();
      return send(c, i);
    }
    if (open_ < maxConnections_) return open(i);
    waiting_.push_back(i);
  }

  void open(std::size_t i) {
    ++open_;
    peakOpen_ = std::max(peakOpen_, open_);
    auto c = std::make_shared<Connection>(io_);
    c->socket.async_connect(endpoint_, [this, c, i](beast::error_code ec) {
      if (ec) return fail(c, i, false);
      c->socket.set_option(tcp::no_delay(true));
      c->fresh = true;
      send(c, i);
    });
  }

  void send(const ConnectionPtr& c, std::size_t i) {
    const bool reused = !c->fresh;
    c->fresh = false;
    c->request = {};
    c->request.method(bhttp::verb::post);
    c->request.target("/sigfox/data");
    c->request.version(11);
    c->request.set(bhttp::field::host, "127.0.0.1");
    c->request.set(bhttp::field::content_type, "application/json");
    c->request.body() = fmt::format(R"({{"device":"{}","data":"{}","time":{},"snr":"12.5"}})",
                                    deviceName('C', i), kPayload, 1'700'000'000 + i);
    c->request.keep_alive(true);
    c->request.prepare_payload();
    sent_[i] = SteadyClock::now();
    bhttp::async_write(
        c->socket, c->request, [this, c, i, reused](beast::error_code ec, std::size_t) {
          if (ec) return fail(c, i, reused);
          c->response = {};
          bhttp::async_read(c->socket, c->buffer, c->response,
                            [this, c, i, reused](beast::error_code read, std::size_t) {
                              if (read) return fail(c, i, reused);
                              status_[i] = static_cast<int>(c->response.result_int());
                              ++finished_;
                              if (!c->response.keep_alive()) {
                                close(c);
                                return next();
                              }
                              if (waiting_.empty()) return idle_.push_back(c);
                              const std::size_t j = waiting_.front();
                              waiting_.pop_front();
                              send(c, j);
                            });
        });
  }

  // A callback whose connection failed has no answer (status 0), unless the connection had
  // served before: the service may have closed it as idle, so the callback goes once more on
  // a new one.
  void fail(const ConnectionPtr& c, std::size_t i, bool reused) {
    close(c);
    if (reused) return open(i);
    ++finished_;
    next();
  }

  void close(const ConnectionPtr& c) {
    beast::error_code ignored;
    c->socket.close(ignored);
    --open_;
  }

  void next() {
    if (waiting_.empty()) return;
    const std::size_t j = waiting_.front();
    waiting_.pop_front();
    dispatch(j);
  }

  asio::io_context io_;
  tcp::endpoint endpoint_;
  std::size_t total_;
  double rate_;
  int maxConnections_;
  std::vector<TimePoint> sent_;
  std::vector<int> status_;
  asio::steady_timer timer_;
  std::thread thread_;
  TimePoint start_;
  std::size_t next_ = 0;
  int open_ = 0;
  int peakOpen_ = 0;
  std::deque<ConnectionPtr> idle_;
  std::deque<std::size_t> waiting_;
  std::atomic<std::size_t> finished_{0};
};

// The service, started against the stand-ins; the constructor waits until it listens.
class Service {
 public:
  Service(const Settings& s, std::vector<std::pair<std::string, std::string>> environment) {
    orvo::ProcessOptions options;
    options.argv = {s.binary, "-config", "", "-level", s.level, "-format", "json"};
    options.environment = std::move(environment);
    options.environment.push_back({"IOTPort", "127.0.0.1:0"});
    options.environment.push_back({"SigfoxRoute", "/sigfox"});
    options.environment.push_back({"LookupMethod", "algorithm"});
    // The sender is the whole network from one address, with up to --connections at once.
    options.environment.push_back({"MaxConnectionsPerSource", "0"});
    if (s.concurrency > 0) {
      options.environment.push_back({"ReplayConcurrency", std::to_string(s.concurrency)});
    }
    // A key the service does not know is not read: the same run works before and after it.
    if (s.pollConcurrency > 0) {
      options.environment.push_back({"PollConcurrency", std::to_string(s.pollConcurrency)});
    }
    if (s.metrics) options.environment.push_back({"MetricsAddress", "127.0.0.1:0"});
    options.unset = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy"};
    process_.emplace(options);
    port_ = addressAfter("Listening for Sigfox callbacks on [");
    if (s.metrics) metricsPort_ = addressAfter("Serving /metrics and /health on [");
  }

  ~Service() {
    if (!process_) return;
    process_->signal(SIGTERM);
    process_->wait(15s);
  }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  bool running() const { return process_->running(); }

  // One value of /metrics, or -1.
  double metric(std::string_view name) const {
    if (metricsPort_ == 0) return -1;
    orvo::http::Request request;
    request.url = fmt::format("http://127.0.0.1:{}/metrics", metricsPort_);
    const auto result = orvo::http::send(orvo::http::Client::PerRequest, request);
    if (!result) return -1;
    const std::string& body = result.response().body;
    const std::string key = std::string(name) + " ";
    for (std::size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
      if (at == 0 || body[at - 1] == '\n') return std::atof(body.c_str() + at + key.size());
    }
    return -1;
  }
  std::string err() const { return process_->err(); }

  // The delivery and replay lines of /metrics, for the record.
  std::string deliveryMetrics() const {
    if (metricsPort_ == 0) return {};
    orvo::http::Request request;
    request.url = fmt::format("http://127.0.0.1:{}/metrics", metricsPort_);
    const auto result = orvo::http::send(orvo::http::Client::PerRequest, request);
    if (!result) return "metrics: " + result.error() + "\n";
    std::string lines;
    std::size_t at = 0;
    const std::string& body = result.response().body;
    while (at < body.size()) {
      std::size_t end = body.find('\n', at);
      if (end == std::string::npos) end = body.size();
      const std::string_view line(body.data() + at, end - at);
      if (line.starts_with("orvo_delivery_") || line.starts_with("orvo_replay_") ||
          line.starts_with("orvo_cache_directory_reads") || line.starts_with("orvo_poll")) {
        lines += std::string(line) + "\n";
      }
      at = end + 1;
    }
    return lines;
  }

 private:
  std::uint16_t addressAfter(std::string_view record) {
    if (!process_->waitForErr(record, 10s)) {
      throw std::runtime_error("the service did not start:\n" + process_->err());
    }
    const std::string err = process_->err();
    const std::size_t end = err.find(']', err.find(record));
    const std::size_t colon = err.rfind(':', end);
    return static_cast<std::uint16_t>(std::atoi(err.substr(colon + 1, end - colon - 1).c_str()));
  }

  std::optional<orvo::Process> process_;
  std::uint16_t port_ = 0;
  std::uint16_t metricsPort_ = 0;
};

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size()));
  return values[std::min(at, values.size() - 1)];
}

std::size_t jsonFiles(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".json";
  return n;
}

int runCallbacks(const Settings& s) {
  orvo::TempDir dir;
  fs::create_directories(dir / "cache");
  for (int n = 0; n < s.backlog; ++n) {
    dir.write(fmt::format("cache/10000000000{:08}.json", n),
              fmt::format(R"({{"device":"{}","data":"{}","time":{},"snr":"12.5"}})",
                          deviceName('B', static_cast<std::size_t>(n)), kPayload, n));
  }
  Platform platform(s);
  Service service(s, {{"OrvoURL", platform.url()},
                      {"CallbackCachePath", (dir / "cache").string()},
                      {"Roles", "callbacks"}});
  const int processors = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  if (s.pin && processors >= 2) {
    pinTo(service.pid(), processors - 1, processors - 1);
    pinTo(0, 0, processors - 2);
  }
  const double restingMiB = residentMiB(service.pid());
  const double cpuBefore = cpuSeconds(service.pid());
  const auto threadsBefore = threadCpu(service.pid());
  const TimePoint measuredFrom = SteadyClock::now();
  // The limit's path, once a second, while the run lasts.
  std::vector<int> limitPath;
  std::atomic<bool> sampling{s.metrics};
  std::thread sampler([&] {
    while (sampling) {
      limitPath.push_back(static_cast<int>(service.metric("orvo_delivery_concurrency_limit")));
      for (int i = 0; i < 10 && sampling; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  struct StopSampling {
    std::atomic<bool>& sampling;
    std::thread& sampler;
    ~StopSampling() {
      sampling = false;
      if (sampler.joinable()) sampler.join();
    }
  } stopSampling{sampling, sampler};

  const std::size_t total =
      s.rate > 0 ? static_cast<std::size_t>(s.rate) * static_cast<std::size_t>(s.seconds) : 1;
  Sender sender(service.port(), total, s.rate > 0 ? s.rate : 1.0, s.connections);
  const TimePoint start = SteadyClock::now() + 50ms;
  const TimePoint stop = start + std::chrono::seconds(s.rate > 0 ? s.seconds : 0);
  sender.start(start);

  auto drainedAll = [&](std::size_t answered) {
    std::lock_guard lock(platform.record().mutex);
    return platform.record().callbacksDelivered >= answered &&
           platform.record().storedDelivered >= static_cast<std::size_t>(s.backlog);
  };
  while (SteadyClock::now() < stop) {
    platform.forgetRequests();
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(100ms, stop - SteadyClock::now()));
  }
  // The threads' shares while sending: what the offered rate costs, before the drain.
  const double cpuWhileSending = cpuSeconds(service.pid()) - cpuBefore;
  const auto threadsWhileSending = threadCpu(service.pid());
  const double sendingSeconds = secondsBetween(measuredFrom, SteadyClock::now());
  if (!sender.waitForAnswers(std::chrono::seconds(60))) {
    fmt::print(stderr, "some callbacks had no answer 60 s after sending stopped\n");
  }
  sender.stop();
  const std::vector<int>& status = sender.status();
  const std::size_t answered =
      static_cast<std::size_t>(std::count(status.begin(), status.end(), 201));
  const TimePoint drainEnd = stop + std::chrono::seconds(s.drainSeconds);
  bool drained = false;
  TimePoint drainedAt = SteadyClock::now();
  while (SteadyClock::now() < drainEnd) {
    platform.forgetRequests();
    if (drainedAll(answered)) {
      drained = true;
      drainedAt = SteadyClock::now();
      break;
    }
    if (!service.running()) break;
    std::this_thread::sleep_for(10ms);
  }
  // Late duplicates have a moment to show.
  if (drained) std::this_thread::sleep_for(1s);
  const double cpuUsed = cpuSeconds(service.pid()) - cpuBefore;
  const CpuSplit split = splitCpu(threadsBefore, threadCpu(service.pid()), cpuUsed);
  const CpuSplit sendingSplit = splitCpu(threadsBefore, threadsWhileSending, cpuWhileSending);
  const double loadedMiB = residentMiB(service.pid());
  sampling = false;
  if (sampler.joinable()) sampler.join();
  const std::string metrics = service.deliveryMetrics();

  PlatformRecord& record = platform.record();
  std::lock_guard lock(record.mutex);
  std::vector<double> latencies;
  std::size_t deliveredWhileSending = 0;
  std::size_t lost = 0;
  std::size_t duplicates = 0;
  std::size_t unanswered = 0;  // delivered although not answered 201
  TimePoint lastCallback = stop;
  TimePoint lastStored = record.firstRequest.value_or(stop);
  for (std::size_t i = 0; i < total; ++i) {
    const auto found = record.uploads.find(deviceName('C', i));
    if (found == record.uploads.end()) {
      if (status[i] != 201) continue;
      ++lost;
      // Still waiting: its latency is at least the time it waited, and the percentiles are
      // shown as lower bounds.
      latencies.push_back(secondsBetween(sender.sent()[i], SteadyClock::now()));
      continue;
    }
    const PlatformRecord::Upload& upload = found->second;
    if (status[i] != 201) ++unanswered;
    duplicates += upload.count > 1;
    deliveredWhileSending += upload.first <= stop;
    lastCallback = std::max(lastCallback, upload.first);
    latencies.push_back(secondsBetween(sender.sent()[i], upload.first));
  }
  std::size_t storedDelivered = 0;
  for (int n = 0; n < s.backlog; ++n) {
    const auto found = record.uploads.find(deviceName('B', static_cast<std::size_t>(n)));
    if (found == record.uploads.end()) {
      ++lost;
      continue;
    }
    ++storedDelivered;
    duplicates += found->second.count > 1;
    lastStored = std::max(lastStored, found->second.first);
  }
  std::vector<double> lateness;
  for (std::size_t i = 0; i < total; ++i) {
    lateness.push_back(secondsBetween(sender.due(i), sender.sent()[i]) * 1000);
  }

  if (s.rate > 0) {
    // As sent: below the rate when the sender could not keep pace.
    const TimePoint lastSent = *std::max_element(sender.sent().begin(), sender.sent().end());
    const double offered = static_cast<double>(total) / std::max(static_cast<double>(s.seconds),
                                                                 secondsBetween(start, lastSent));
    const std::size_t backlog = total - std::min(total, deliveredWhileSending);
    fmt::print(
        "{:<6} {:<5} {:<6} {:<4} {:<6} {:<8.0f} {:<8} {:<9.0f} {:<8} {:<8} {:<7} {:<7} "
        "{:<7} {:<6.1f} {:<5} {:<7.1f} {:<5}\n",
        s.rate, s.seconds, s.delayMs, s.cap,
        s.concurrency > 0 ? std::to_string(s.concurrency) : "dflt", offered, answered,
        static_cast<double>(deliveredWhileSending) / s.seconds, backlog,
        drained ? fmt::format("{:.1f}", std::max(0.0, secondsBetween(stop, lastCallback)))
                : std::string(">") + std::to_string(s.drainSeconds),
        fmt::format("{}{:.3f}", drained ? "" : ">", percentile(latencies, 0.5)),
        fmt::format("{}{:.3f}", drained ? "" : ">", percentile(latencies, 0.99)), record.refused,
        record.requests
            ? 100.0 * static_cast<double>(record.refused) / static_cast<double>(record.requests)
            : 0.0,
        record.peak, percentile(lateness, 0.99), sender.peakConnections());
  }
  if (s.backlog > 0) {
    const double seconds = secondsBetween(record.firstRequest.value_or(stop), lastStored);
    fmt::print("backlog: {} files of {} devices, {} delivered in {:.2f} s: {:.0f} files/s\n",
               s.backlog, s.backlog, storedDelivered, seconds,
               seconds > 0 ? static_cast<double>(storedDelivered) / seconds : 0.0);
  }
  {
    const std::size_t files = record.callbacksDelivered + record.storedDelivered;
    const auto perFile = [files](double seconds) {
      return files > 0 ? 1e6 * seconds / static_cast<double>(files) : 0.0;
    };
    fmt::print(
        "service: {:.3f} s of CPU, {:.0f} us per file delivered ({}); resident {:.1f} MiB "
        "before, {:.1f} MiB after\n",
        cpuUsed, perFile(cpuUsed),
        split.named ? fmt::format("storing {:.0f} + delivering {:.0f}", perFile(split.storing),
                                  perFile(split.delivering))
                    : std::string("no thread named orvo-engine: not split"),
        restingMiB, loadedMiB);
    if (s.rate > 0) {
      fmt::print("engine thread {:.0f} % of a core while sending; threads: {}\n",
                 100 * sendingSplit.engine / sendingSeconds,
                 sharesOfCore(sendingSplit, sendingSeconds));
    } else {
      // Up to the last delivery: the wait for late duplicates after it costs nothing.
      const double seconds = secondsBetween(measuredFrom, drainedAt);
      fmt::print("engine thread {:.0f} % of a core over the run; threads: {}\n",
                 100 * split.engine / seconds, sharesOfCore(split, seconds));
    }
  }
  if (s.failOneIn > 0) {
    const std::string err = service.err();
    std::size_t roadPauses = 0;
    for (std::size_t at = err.find("Replay paused for ["); at != std::string::npos;
         at = err.find("Replay paused for [", at + 1)) {
      ++roadPauses;
    }
    fmt::print("uploads answered 500 at random: {} (one in {}); pauses of the whole road: {}\n",
               record.failed, s.failOneIn, roadPauses);
  }
  if (!limitPath.empty()) {
    std::string path;
    for (const int limit : limitPath) path += fmt::format("{} ", limit);
    fmt::print("limit, once a second: {}\n", path);
  }
  if (!metrics.empty()) fmt::print("{}", metrics);
  const std::size_t left = jsonFiles(dir / "cache");
  if (lost > 0 || duplicates > 0 || !drained || left > 0) {
    fmt::print(
        stderr,
        "FAIL: {} answered 201 or stored and not uploaded by the end of the wait, {} uploaded "
        "twice or more, {} files left in the cache{}\n",
        lost, duplicates, left, drained ? "" : ", not drained in time");
    return 1;
  }
  if (unanswered > 0) {
    fmt::print(stderr, "note: {} callbacks delivered without an answer 201\n", unanswered);
  }
  return 0;
}

int runPoll(const Settings& s) {
  orvo::TempDir dir;
  fs::create_directories(dir / "cache");
  Platform platform(s);
  orvo::StandIn sigfox;
  // Each device's first page holds one message; a later poll finds nothing new.
  auto served = std::make_shared<std::vector<bool>>(static_cast<std::size_t>(s.poll), false);
  auto messageRequests = std::make_shared<std::atomic<std::size_t>>(0);
  const long messageTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch() - 1min)
                               .count();
  for (int i = 0; i < s.poll; ++i) {
    const std::string name = deviceName('P', static_cast<std::size_t>(i));
    sigfox.handle("GET", "/devices/" + name + "/messages", [=](const orvo::RecordedRequest&) {
      ++*messageRequests;
      std::string data;
      if (!(*served)[static_cast<std::size_t>(i)]) {
        (*served)[static_cast<std::size_t>(i)] = true;
        data = fmt::format(R"({{"device":{{"id":"{}"}},"time":{},"data":"{}","seqNumber":1}})",
                           name, messageTime, kPayload);
      }
      orvo::Answer answer = orvo::Answer::json(200, R"({"data":[)" + data + R"(],"paging":{}})");
      answer.delay = std::chrono::milliseconds(s.delayMs);
      return answer;
    });
  }
  Service service(s, {{"OrvoURL", platform.url()},
                      {"CallbackCachePath", (dir / "cache").string()},
                      {"Roles", "callbacks,polling"},
                      {"PollFreqMinute", "1"},
                      {"SigfoxURL", sigfox.url()},
                      {"SigfoxUsername", "bench"},
                      {"SigfoxPassword", "bench"}});
  auto polled = [&] {
    std::lock_guard lock(platform.record().mutex);
    return platform.record().uploads.size();
  };
  const TimePoint started = SteadyClock::now();
  const auto limit = std::chrono::seconds(std::max(s.drainSeconds, s.poll / 8)) + 75s;
  while (polled() < static_cast<std::size_t>(s.poll) && SteadyClock::now() - started < limit &&
         service.running()) {
    platform.forgetRequests();
    sigfox.clearRequests();
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(500ms);
  const std::string metrics = service.deliveryMetrics();
  PlatformRecord& record = platform.record();
  std::lock_guard lock(record.mutex);
  std::size_t duplicates = 0;
  TimePoint last = record.deviceList.value_or(started);
  for (const auto& [serial, upload] : record.uploads) {
    duplicates += upload.count > 1;
    last = std::max(last, upload.first);
  }
  const double seconds = secondsBetween(record.deviceList.value_or(started), last);
  fmt::print("{:<8} {:<9} {:<17} {:<9.2f} {:<10.1f} {:<9} {:<9} {:<5}\n", s.poll, s.delayMs,
             s.pollConcurrency > 0 ? std::to_string(s.pollConcurrency) : "dflt", seconds,
             seconds > 0 ? static_cast<double>(record.uploads.size()) / seconds : 0.0,
             messageRequests->load(), record.uploads.size(), record.peak);
  if (!metrics.empty()) fmt::print("{}", metrics);
  if (record.uploads.size() != static_cast<std::size_t>(s.poll) || duplicates > 0) {
    fmt::print(stderr, "FAIL: {} of {} devices uploaded, {} uploaded twice or more\n",
               record.uploads.size(), s.poll, duplicates);
    return 1;
  }
  return 0;
}

void printHeader(const Settings& s) {
  if (s.poll > 0) {
    fmt::print("{:<8} {:<9} {:<17} {:<9} {:<10} {:<9} {:<9} {:<5}\n", "devices", "delay_ms",
               "poll_concurrency", "seconds", "devices/s", "messages", "uploads", "peak");
  } else if (s.rate > 0) {
    fmt::print(
        "{:<6} {:<5} {:<6} {:<4} {:<6} {:<8} {:<8} {:<9} {:<8} {:<8} {:<7} {:<7} {:<7} {:<6} "
        "{:<5} {:<7} {:<5}\n",
        "rate", "secs", "delay", "cap", "replay", "offer/s", "answered", "deliv/s", "backlog",
        "drain_s", "p50_s", "p99_s", "429s", "429%", "peak", "late_ms", "conns");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (argc < 2) {
    fmt::print(stderr,
               "usage: deliveryBench BINARY [--rate R] [--seconds D] [--delay-ms MS] [--cap C] "
               "[--retry-after S] [--concurrency K] [--backlog N] [--poll N] "
               "[--poll-concurrency K] [--drain-seconds S] [--connections N] [--fail-one-in N] "
               "[--level LEVEL] "
               "[--metrics] [--pin]\n");
    return 2;
  }
  s.binary = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--metrics") {
      s.metrics = true;
      continue;
    }
    if (option == "--pin") {
      s.pin = true;
      continue;
    }
    if (i + 1 >= argc) {
      fmt::print(stderr, "{} needs a value\n", option);
      return 2;
    }
    const std::string text = argv[++i];
    const int value = std::atoi(text.c_str());
    const std::map<std::string, int*> numbers = {{"--rate", &s.rate},
                                                 {"--seconds", &s.seconds},
                                                 {"--delay-ms", &s.delayMs},
                                                 {"--cap", &s.cap},
                                                 {"--retry-after", &s.retryAfter},
                                                 {"--fail-one-in", &s.failOneIn},
                                                 {"--concurrency", &s.concurrency},
                                                 {"--backlog", &s.backlog},
                                                 {"--poll", &s.poll},
                                                 {"--poll-concurrency", &s.pollConcurrency},
                                                 {"--drain-seconds", &s.drainSeconds},
                                                 {"--connections", &s.connections}};
    if (const auto found = numbers.find(option); found != numbers.end()) {
      *found->second = value;
    } else if (option == "--level") {
      s.level = text;
    } else {
      fmt::print(stderr, "unknown option {}\n", option);
      return 2;
    }
  }
  if (s.rate < 0 || s.seconds < 1 || s.delayMs < 0 || s.cap < 0 || s.failOneIn < 0 ||
      s.backlog < 0 || s.poll < 0 || s.connections < 1 ||
      (s.rate == 0 && s.backlog == 0 && s.poll == 0)) {
    fmt::print(stderr, "give --rate, --backlog or --poll, with values in range\n");
    return 2;
  }
  // A connection per callback in flight, and the stand-ins' own.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (std::getenv("DELIVERY_BENCH_HEADER") != nullptr) printHeader(s);
  try {
    return s.poll > 0 ? runPoll(s) : runCallbacks(s);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
}
