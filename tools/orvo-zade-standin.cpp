// orvo-zade-standin: a stand-in Orvo platform or Sigfox API for the demo and the benchmarks.
//
//   orvo-zade-standin platform|sigfox|hang [PORT]
//
// Listens on 127.0.0.1 (an ephemeral port unless PORT is given) and prints
// "listening on PORT" as its first line. Then, until it is stopped by a signal:
// - platform: lists one Sigfox device for every lookup, empty work lists, accepts every frame
//   document and prints it in readable form;
// - sigfox: answers the demo device's disengage request with 204 and message lists with no
//   message, printing each request;
// - hang: accepts requests and never answers them (a platform that has stopped responding).
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

#include "support/json.h"
#include "support/standIn.h"

namespace {

std::mutex outputMutex;

void print(const std::string& text) {
  std::lock_guard lock(outputMutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string queryValue(const std::string& query, const std::string& key) {
  const std::string prefix = key + "=";
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto end = query.find('&', start);
    const std::string part = query.substr(start, end - start);
    if (part.rfind(prefix, 0) == 0) return part.substr(prefix.size());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

void platform(orvo::StandIn& s) {
  s.handle("GET", "/orvoservice/iot/device", [](const orvo::RecordedRequest& r) {
    std::string euid = queryValue(r.query, "euid");
    if (euid.empty()) euid = "1A2B3C";  // the polling list: one demo device
    return orvo::Answer::json(
        200, fmt::format(R"({{"result":{{"list":[{{"DeviceId":1,"DeviceCommunication":3,)"
                         R"("euid":"{}","pac":"DEMO","DeviceLastUpdated":0}}],"count":1,)"
                         R"("limit":1000,"offset":0}},"rc":0,"rm":"ok","src":"standin"}})",
                         euid));
  });
  s.answer("GET", "/orvoservice/iot/register", orvo::Answer::json(200, R"({"result":[]})"));
  s.answer("GET", "/orvoservice/iot/device/deletepanding",
           orvo::Answer::json(200, R"({"result":[]})"));
  s.handle("POST", "/orvoservice/iot/update", [](const orvo::RecordedRequest& r) {
    print(fmt::format("frame document received:\n{}\n\n", orvo::jsonPrettyPrint(r.body)));
    return orvo::Answer::json(200, R"({"rc":0,"rm":"ok"})");
  });
  s.answerOthers(orvo::Answer::json(200, R"({"result":[]})"));
}

void sigfox(orvo::StandIn& s) {
  s.answer("POST", "/devices/1A2B3C/disengage", orvo::Answer::of(204));
  s.answerOthers(orvo::Answer::json(200, R"({"data":[],"paging":{}})"));
  s.observe([](const orvo::RecordedRequest& r) {
    print(fmt::format("sigfox request: {} {}\n", r.method, r.target));
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  if (role != "platform" && role != "sigfox" && role != "hang") {
    std::fputs("Usage: orvo-zade-standin platform|sigfox|hang [PORT]\n", stderr);
    return 2;
  }
  int port = 0;
  if (argc > 2) port = std::atoi(argv[2]);
  if (port < 0 || port > 65535) {
    std::fputs("orvo-zade-standin: the port must be 0 to 65535\n", stderr);
    return 2;
  }
  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  orvo::StandIn standIn(static_cast<std::uint16_t>(port));
  if (role == "platform") platform(standIn);
  if (role == "sigfox") sigfox(standIn);
  if (role == "hang") standIn.answerOthers(orvo::Answer::hang());
  print(fmt::format("listening on {}\n", standIn.port()));
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}
