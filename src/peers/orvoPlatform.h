// The Orvo platform as a peer: its address and login, the three shapes of its requests, and the
// requests the roads make of it (device pages, frame upload, notices).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/logger.h"
#include "peers/asyncTransport.h"
#include "peers/transport.h"
#include "platform/deviceRegister.h"
#include "platform/orvo.h"
#include "support/withhold.h"

namespace orvo {

// OrvoURL, OrvoUsername, OrvoPassword.
using OrvoLogin = BasicLogin;

class OrvoPlatform {
 public:
  // Reads (lists and lookups) go through `reads`, the shared client; uploads and notices
  // through `writes`, a client new per request.
  // `secrets` are withheld from the platform's text in the records.
  // The delivery road's lookups and uploads go through `deliveryReads` and `deliveryWrites`, on
  // the engine, when given.
  OrvoPlatform(OrvoLogin login, Transport& reads, Transport& writes, SecretMask secrets = {},
               AsyncTransport* deliveryReads = nullptr, AsyncTransport* deliveryWrites = nullptr)
      : login_(std::move(login)),
        reads_(reads),
        writes_(writes),
        secrets_(std::move(secrets)),
        deliveryReads_(deliveryReads),
        deliveryWrites_(deliveryWrites) {}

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
  // which tests true when the platform answered at all, whatever the status (a 3xx included:
  // no redirect is followed). A body that breaks off after the status line is still an
  // answer; a warning "Could not read response from Orvo. [...]" says so.
  http::Result uploadFrame(const std::string& document);

  // The same two on the engine's thread, answered there: the delivery road's.
  void lookUpDevice(std::string_view euid, AsyncTransport::Done done);
  void uploadFrame(const std::string& document, AsyncTransport::Done done);

  // One page of devices (readDevicePage tells what is logged when it cannot be read).
  std::optional<DeviceListRead> fetchDevicePage(std::string_view path, std::string_view endpoint,
                                                const Log& log);

 private:
  http::Request lookupRequest(std::string_view euid) const;
  http::Request uploadRequest(const std::string& document) const;
  // Records what an upload's answer says (debug records, a body that broke off).
  void noteUploadAnswer(const http::Result& result) const;

  OrvoLogin login_;
  Transport& reads_;
  Transport& writes_;
  SecretMask secrets_;
  AsyncTransport* deliveryReads_;
  AsyncTransport* deliveryWrites_;
};

}  // namespace orvo
