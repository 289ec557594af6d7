// What an answer of the platform to a request of the delivery (a device lookup or a frame upload)
// says, read once where it arrives: the limit of requests in flight, the delivery road, the
// upload tally and the record of a rejected file read this value, never the answer's text again.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/logger.h"
#include "support/http.h"

namespace orvo {

enum class PlatformRequest { Lookup, Upload };

struct PlatformAnswer {
  enum class Verdict {
    // 2xx; for a lookup, the device is listed.
    Taken,
    // A lookup answered by the platform's own envelope with an empty device list, on a 2xx, 404
    // or 410: there is no such device.
    DeviceUnknown,
    // No answer, 408, 429 or 5xx, whatever the body (a platform overloaded, or a proxy in front
    // of it during an outage), or a 2xx lookup whose list could not be read: not taken now,
    // worth trying again.
    NotNow,
    // Any other 4xx (400, 413, 415, 422 ...) of an upload, or of a lookup in the platform's own
    // envelope: the platform's word on this request itself; the file can never be delivered as
    // it is.
    Refused,
    // 3xx (no redirect is followed), 401, 403, 404, 405 or 410 in the platform's own envelope:
    // the platform's word on this device (moved to another tenant, say), not on the service.
    DeviceHeld,
    // The same statuses without the platform's envelope (an HTML 404 of a wrong path), 407, 421
    // or 426, and a lookup's other 4xx without it (a gateway's 400): not the platform's word, a
    // proxy or a gateway in front of it, or the service pointed or logged in wrongly.
    Misdirected,
    // Never sent, or given up: the service is stopping.
    Interrupted,
    // Never sent: the platform breaker holds every request (the poll's upload waits for the
    // next poll).
    Withheld,
  };
  Verdict verdict = Verdict::Taken;
  // What was asked: a lookup and an upload take the platform different times.
  PlatformRequest request = PlatformRequest::Upload;
  int status = 0;  // 0 when no answer came
  // The wait a NotNow answer asked for (Retry-After: seconds or an HTTP date), as asked.
  std::optional<std::chrono::seconds> retryAfter;
  // For the records: the status ("302 Found"), with the Location of a 3xx (its password masked)
  // and the start of the body of a refusal ("422 Unprocessable Entity: {...}"); the transport's
  // error when no answer came.
  std::string detail;
  std::string bodyStart;  // a refusal's body, its start
  // The platform's own time: from the request's first byte sent to the answer's first byte back;
  // zero when no answer came.
  std::chrono::microseconds latency{};

  // Whether the platform said it has too many requests (429, 503).
  bool overloaded() const { return status == 429 || status == 503; }
};

// Reads an answer once. A lookup's records are written here, on `lookupLog` ("Could not request
// devices from Orvo. [...]" when no answer came, and those of a device page that cannot be
// read); `now` reads Retry-After dates.
PlatformAnswer readPlatformAnswer(const http::Result& result, PlatformRequest request,
                                  std::chrono::system_clock::time_point now, const Log& lookupLog);

// The answer to a request that was never sent: the service is stopping.
PlatformAnswer interruptedAnswer();
// The answer to a request the platform breaker did not let go.
PlatformAnswer withheldAnswer();

// Whether a body is the platform's own answer envelope (a JSON object with its "rc", "rm",
// "result" or "src"), as opposed to a proxy's or a web server's page.
bool isPlatformEnvelope(std::string_view body);

}  // namespace orvo
