// The Orvo platform as a peer: its address and login, the three shapes of its requests, and the
// requests the roads make of it (device pages, frame upload, notices).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/logger.h"
#include "peers/asyncTransport.h"
#include "peers/concurrencyLimit.h"
#include "peers/transport.h"
#include "platform/deviceRegister.h"
#include "platform/orvo.h"
#include "platform/platformAnswer.h"
#include "support/clock.h"
#include "support/httpEngine.h"
#include "support/withhold.h"

namespace orvo {

// OrvoURL, OrvoUsername, OrvoPassword.
using OrvoLogin = BasicLogin;

// Where the delivery's requests run: the engine, its transports for lookups (the shared client)
// and uploads (a client new per request), and the limit of requests in flight they all pass.
struct PlatformDelivery {
  http::Engine& engine;
  AsyncTransport& reads;
  AsyncTransport& writes;
  ConcurrencyLimit& limit;
};

class OrvoPlatform {
 public:
  using AnswerDone = std::function<void(PlatformAnswer)>;

  // Reads (lists and lookups) go through `reads`, the shared client; notices, and uploads
  // without a delivery, through `writes`, a client new per request. `clock` reads Retry-After
  // dates and times the poll's waits. `secrets` are withheld from the platform's text in the
  // records. With a delivery, every lookup and upload of the road and of the poll runs on its
  // engine and passes its limit.
  OrvoPlatform(OrvoLogin login, Transport& reads, Transport& writes, Clock& clock,
               SecretMask secrets = {}, std::optional<PlatformDelivery> delivery = std::nullopt)
      : login_(std::move(login)),
        reads_(reads),
        writes_(writes),
        secrets_(std::move(secrets)),
        delivery_(delivery),
        clock_(clock),
        authorization_(authorization()) {}

  // The secret values the service knows, to withhold from the platform's text in records.
  const SecretMask& secrets() const { return secrets_; }

  // "Basic " and the Base64 form of username:password.
  std::string authorization() const;

  // The request to the platform's address followed by path (appended as it stands), with that
  // kind's headers (see OrvoRequestKind).
  http::Request request(OrvoRequestKind kind, std::string_view path, std::string body = {}) const;

  // A GET of a list or lookup; it follows redirects.
  http::Result read(std::string_view path, std::string_view endpoint);
  // The replay's lookup of one device (a page of at most one device whose euid is this one).
  // It follows no redirect: a 3xx is the answer, and says the service is pointed wrongly.
  http::Result lookUpDevice(std::string_view euid);
  // A POST of a notice (JSON) or an upload.
  http::Result post(OrvoRequestKind kind, std::string_view path, std::string_view endpoint,
                    std::string body);

  // Posts one result frame document to the update endpoint and returns the platform's answer,
  // read once (no redirect is followed: a 3xx is the answer). A body that breaks off after the
  // status line is still an answer; a warning "Could not read response from Orvo. [...]" says
  // so. With a delivery it runs on its engine and passes its limit; the caller waits, never on
  // the engine's thread (a stop ends the wait: Interrupted).
  PlatformAnswer uploadFrame(const std::string& document);
  // The limits an upload runs under.
  http::Limits uploadLimits() const;

  // The delivery road's lookup and upload, on the engine's thread; `done` runs there later,
  // never within the call, with the answer read once (Interrupted at a stop).
  void lookUpDevice(std::string_view euid, AnswerDone done);
  void uploadFrame(const std::string& document, AnswerDone done);

  // One page of devices (readDevicePage tells what is logged when it cannot be read).
  std::optional<DeviceListRead> fetchDevicePage(std::string_view path, std::string_view endpoint,
                                                const Log& log);

 private:
  http::Request lookupRequest(std::string_view euid) const;
  http::Request uploadRequest(const std::string& document) const;
  // Records what an upload's answer says (debug records, a body that broke off).
  void noteUploadAnswer(const http::Result& result) const;
  // A delivery request through the limit, on the engine's thread.
  void deliver(http::Request request, PlatformRequest kind, std::string_view endpoint,
               AnswerDone done);
  PlatformAnswer readAnswer(const http::Result& result, PlatformRequest kind) const;

  OrvoLogin login_;
  Transport& reads_;
  Transport& writes_;
  SecretMask secrets_;
  std::optional<PlatformDelivery> delivery_;
  Clock& clock_;
  const std::string authorization_;  // built once: every request carries it
};

}  // namespace orvo
