// Stand-in platform, Sigfox API, Fastnet and Comsol peers for the provisioning tests, a
// configuration pointing at them, the peer clients and the provisioner built from it, and the
// log records and standard output lines caught.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/configuration.h"
#include "core/logger.h"
#include "core/systemClock.h"
#include "peers/peers.h"
#include "provisioning/diagnostics.h"
#include "provisioning/provisioner.h"
#include "provisioning/settings.h"
#include "support/http.h"
#include "support/logCapture.h"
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
  LogCapture log;
  std::string out;  // everything written to standard output

  void SetUp() override {
    config_.OrvoURL = platform.url();
    config_.OrvoUsername = "orvo-user";
    config_.OrvoPassword = "orvo-pass-S1";
    config_.SigfoxURL = sigfox.url();
    config_.SigfoxUsername = "sigfox-user";
    config_.SigfoxPassword = "sigfox-pass-S2";
    config_.SifgoxPrefix = "PFX";
    config_.DeviceTypeID = "devtype-1";
    config_.ProductCertificate = "CONFIG-CERT";
    config_.CertificateMappings = "/nonexistent/certificates.json";
    config_.DeviceName = "Dev";
    config_.FastNetClass = "A";
    config_.BillingPackage = "basic";
    config_.FastnetAppEui = "APPEUI01";
    config_.FastnetAPIKey = "fastnet-key-S3";
    config_.ComsolURL = comsol.url() + "/core";
    config_.ComsolTokenURL = comsol.url() + "/oauth/token";
    config_.ComsolThingParkProfile = "profile";
    config_.ComsolThingParkLogin = "login";
    config_.ComsolThingParkSecret = "thingpark-secret-S4";
    config_.LoraWanNetwork = "Fastnet";
    config_.CallbackToken = "callback-token-S6";
    build();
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

  void TearDown() override {
    setDiagnosticSink(nullptr);
    http::useEnvironmentProxy();
  }

  const Configuration& config() const { return config_; }
  Peers& peers() { return *peers_; }
  Provisioner& provisioner() { return *provisioner_; }

  // Changes the configuration and builds the peer clients and the provisioner anew from it, as
  // the service would at a start with that configuration: the Comsol client holds no token.
  template <typename Change>
  void reconfigure(Change change) {
    change(config_);
    build();
  }

  void listForRegistration(const std::vector<std::string>& devices) {
    platform.answer("GET", kRegisterPath, Answer::json(200, listBody(devices)));
  }
  void listForDeletion(const std::vector<std::string>& devices) {
    platform.answer("GET", kDeletePendingPath, Answer::json(200, listBody(devices)));
  }

  // Forget what the peers, the log and standard output have seen so far, and the Comsol token.
  void clearObservations() {
    for (StandIn* peer : {&platform, &sigfox, &fastnet, &comsol}) peer->clearRequests();
    log.clear();
    out.clear();
    peers_->comsol.keepToken("");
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

 private:
  void build() {
    provisioner_.reset();
    peers_ = std::make_unique<Peers>(config_, systemClock(), MeasuredTransport::Observer{},
                                     fastnet.url());
    provisioner_ =
        std::make_unique<Provisioner>(selectProvisioningSettings(config_), peers_->platform,
                                      peers_->sigfox, peers_->fastnet, peers_->comsol);
  }

  Configuration config_;
  std::unique_ptr<Peers> peers_;
  std::unique_ptr<Provisioner> provisioner_;
};

}  // namespace orvo
