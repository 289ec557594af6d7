// Stand-in platform, Sigfox API, Fastnet and Comsol peers for the provisioning tests, with the
// configuration pointing at them and the log records and standard output lines caught.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "provisioning/comsol.h"
#include "provisioning/delete.h"
#include "provisioning/diagnostics.h"
#include "provisioning/fastnet.h"
#include "provisioning/notices.h"
#include "provisioning/register.h"
#include "support/logCapture.h"
#include "support/scopedConfig.h"
#include "support/standIn.h"

namespace orvo {

inline constexpr std::string_view kRegisterPath = "/orvoservice/iot/register";
inline constexpr std::string_view kDeletePendingPath = "/orvoservice/iot/device/deletepanding";
inline constexpr std::string_view kRegisteredPath = "/orvoservice/iot/registered";
inline constexpr std::string_view kDeletedPath = "/orvoservice/iot/device/deleted";
inline constexpr std::string_view kMotesPath = "/rest/2.0/apps/APPEUI01/motes";

// One device of a work list; `more` adds members ("certificate": ...).
inline std::string deviceJson(std::int64_t id, std::int64_t communication, std::int64_t type,
                              std::string_view euid, std::string_view more = "") {
  std::string json = "{\"DeviceId\":" + std::to_string(id) +
                     ",\"DeviceCommunication\":" + std::to_string(communication) +
                     ",\"DeviceType\":" + std::to_string(type) + ",\"euid\":\"" +
                     std::string(euid) + "\",\"appid\":\"APPID-" + std::to_string(id) +
                     "\",\"appkey\":\"APPKEY-" + std::to_string(id) + "\",\"pac\":\"PAC-" +
                     std::to_string(id) + "\",\"DeviceName\":\"platform-name\"";
  if (!more.empty()) json += "," + std::string(more);
  return json + "}";
}

inline std::string listBody(const std::vector<std::string>& devices) {
  std::string body = "{\"rc\":0,\"rm\":\"ok\",\"result\":[";
  for (std::size_t i = 0; i < devices.size(); ++i) body += (i ? "," : "") + devices[i];
  return body + "]}";
}

class ProvisioningFixture : public ::testing::Test {
 protected:
  StandIn platform;
  StandIn sigfox;
  StandIn fastnet;
  StandIn comsol;
  ScopedConfig config;
  LogCapture log;
  std::string out;  // everything written to standard output

  void SetUp() override {
    ConfigFile.OrvoURL = platform.url();
    ConfigFile.OrvoUsername = "orvo-user";
    ConfigFile.OrvoPassword = "orvo-pass-S1";
    ConfigFile.SigfoxURL = sigfox.url();
    ConfigFile.SigfoxUsername = "sigfox-user";
    ConfigFile.SigfoxPassword = "sigfox-pass-S2";
    ConfigFile.SifgoxPrefix = "PFX";
    ConfigFile.DeviceTypeID = "devtype-1";
    ConfigFile.ProductCertificate = "CONFIG-CERT";
    ConfigFile.CertificateMappings = "/nonexistent/certificates.json";
    ConfigFile.DeviceName = "Dev";
    ConfigFile.FastNetClass = "A";
    ConfigFile.BillingPackage = "basic";
    ConfigFile.FastnetAppEui = "APPEUI01";
    ConfigFile.FastnetAPIKey = "fastnet-key-S3";
    ConfigFile.ComsolURL = comsol.url() + "/core";
    ConfigFile.ComsolTokenURL = comsol.url() + "/oauth/token";
    ConfigFile.ComsolThingParkProfile = "profile";
    ConfigFile.ComsolThingParkLogin = "login";
    ConfigFile.ComsolThingParkSecret = "thingpark-secret-S4";
    ConfigFile.LoraWanNetwork = "Fastnet";
    ConfigFile.CallbackToken = "callback-token-S6";
    ComsolToken.clear();
    overrideFastnetBaseForTests(fastnet.url());
    setDiagnosticSink([this](std::string_view text) { out += text; });

    platform.answer("POST", kRegisteredPath, Answer::json(200, "{}"));
    platform.answer("POST", kDeletedPath, Answer::json(200, "{}"));
    sigfox.answer("POST", "/devices/", Answer::json(201, R"({"id":"x"})"));
    fastnet.answer("POST", kMotesPath, Answer::json(201, "{}"));
    fastnet.answerOthers(Answer::json(200, "{}"));  // deletions, whatever the mote
    comsol.answer("POST", "/oauth/token",
                  Answer::json(200, R"({"access_token":"TOKEN-S5","token_type":"bearer"})"));
    comsol.answer("POST", "/core/devices", Answer::json(201, "{}"));
  }

  void listForRegistration(const std::vector<std::string>& devices) {
    platform.answer("GET", kRegisterPath, Answer::json(200, listBody(devices)));
  }
  void listForDeletion(const std::vector<std::string>& devices) {
    platform.answer("GET", kDeletePendingPath, Answer::json(200, listBody(devices)));
  }

  // Forget what the peers, the log and standard output have seen so far.
  void clearObservations() {
    for (StandIn* peer : {&platform, &sigfox, &fastnet, &comsol}) peer->clearRequests();
    log.clear();
    out.clear();
    ComsolToken.clear();
  }

  std::vector<LogRecord> records() const { return log.records(); }
  std::vector<std::string> messages(std::string_view level) const { return log.messages(level); }
  bool logged(std::string_view level, std::string_view message) const {
    return log.has(level, message);
  }
  std::vector<std::string> outLines() const {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', from)) {
      lines.push_back(out.substr(from, nl - from));
      from = nl + 1;
    }
    return lines;
  }

  // Every request any peer received, "peer METHOD path", in arrival order; the work list
  // fetches left out.
  std::vector<std::string> traffic() const {
    struct Seen {
      std::chrono::steady_clock::time_point at;
      std::string text;
    };
    std::vector<Seen> seen;
    const std::pair<const StandIn*, std::string_view> peers[] = {
        {&platform, "platform"}, {&sigfox, "sigfox"}, {&fastnet, "fastnet"}, {&comsol, "comsol"}};
    for (const auto& [peer, name] : peers) {
      for (const RecordedRequest& r : peer->requests()) {
        if (r.method == "GET" && (r.path == kRegisterPath || r.path == kDeletePendingPath))
          continue;
        seen.push_back({r.arrival, std::string(name) + " " + r.method + " " + r.path});
      }
    }
    std::stable_sort(seen.begin(), seen.end(),
                     [](const Seen& a, const Seen& b) { return a.at < b.at; });
    std::vector<std::string> texts;
    for (const Seen& s : seen) texts.push_back(s.text);
    return texts;
  }
};

}  // namespace orvo
