/*
 * Maps Sigfox's JSON onto structs and records its error answers. Each bind function names the
 * fields of one object and is handed to the reader for the elements of a list, so a page leads to
 * its messages and those to their rinfos. The two parse functions return no value on success and
 * the error's text otherwise; the log functions build on the second.
 */
#include "peers/sigfoxApi.h"

#include <fmt/format.h>

namespace orvo {
namespace {

void bindError(JsonReader& r, SigfoxError& e) {
  r.text("type", e.Type);
  r.text("field", e.Field);
  r.text("message", e.Message);
}

void bindRinfo(JsonReader& r, SigfoxRinfo& i) {
  r.text("tap", i.Tap);
  r.number("delay", i.Delay);
  r.text("lat", i.Lat);
  r.text("lng", i.Lng);
}

void bindMessage(JsonReader& r, SigfoxMessage& m) {
  r.object("device", m.Device, [](JsonReader& d, SigfoxDevice& device) {
    d.text("id", device.ID);
    d.text("name", device.Name);
  });
  // The reader fills integers, so the time passes through a local count of milliseconds. It starts
  // from m.Time, so a count the reader leaves untouched converts back to the time already held.
  std::int64_t time = epochMilliseconds(m.Time);
  r.integer("time", time);
  m.Time = messageTimeFromMilliseconds(time);
  r.text("data", m.Data);
  r.integer("seqNumber", m.SeqNumber);
  r.list("rinfos", m.Rinfos, bindRinfo);
  r.integer("nbFrames", m.NbFrames);
  r.text("operator", m.Operator);
  r.text("country", m.Country);
  r.text("snr", m.Snr);
  r.text("linkQuality", m.LinkQuality);
}

}  // namespace

std::string SigfoxError::text() const {
  return fmt::format("Error of [{}] on [{}]. [{}]", Type, Field, Message);
}

// The value is parsed already, so it is wrapped as a JsonParse instead of being parsed again; the
// error body below still starts from text.
std::optional<std::string> parseSigfoxMessages(const Json& value, SigfoxMessagePage& out) {
  return bindJson(JsonParse{value, {}}, "SigfoxMessagesStruct", out,
                  [](JsonReader& r, SigfoxMessagePage& page) {
                    r.list("data", page.Data, bindMessage);
                    r.object("paging", page.Paging, [](JsonReader& p, SigfoxPaging& paging) {
                      p.text("next", paging.Next);
                    });
                  });
}

std::optional<std::string> parseSigfoxErrorMessage(std::string_view body, SigfoxErrorBody& out) {
  return bindJson(parseJson(body), "sigfoxErrorMessage", out,
                  [](JsonReader& r, SigfoxErrorBody& m) {
                    r.text("message", m.Message);
                    r.list("errors", m.Errors, bindError);
                  });
}

http::Request SigfoxApi::request(std::string method, std::string_view path) const {
  http::Request request;
  request.method = std::move(method);
  request.url = login_.url + std::string(path);
  request.basicAuth = http::BasicAuth{login_.username, login_.password};
  request.headers = {{"Cache-Control", "no-cache"}};
  return request;
}

void logSigfoxErrorBody(const Log& log, std::string_view body, AfterUnparsableErrorBody after,
                        const SecretMask& secrets) {
  SigfoxErrorBody message;
  if (auto error = parseSigfoxErrorMessage(body, message)) {
    // The parser's error may quote the body too.
    log.error("Could not unmarshal error response |{}|. {}", secrets.apply(body),
              secrets.apply(*error));
    // Stop ends with the parse error alone. Otherwise the log goes on with what message holds by
    // now, so an unreadable body still gets its "Error message [...]" record.
    if (after == AfterUnparsableErrorBody::Stop) return;
  }
  logSigfoxError(log, message, secrets);
}

void logSigfoxError(const Log& log, const SigfoxErrorBody& message, const SecretMask& secrets) {
  // Sigfox may echo what it was sent, a PAC or the password.
  log.error("Error message [{}]", secrets.apply(message.Message));
  // The mask is applied to the composed text, so it covers the type and field as well as the
  // message.
  for (const SigfoxError& e : message.Errors) log.error("Sub-error [{}]", secrets.apply(e.text()));
}

}  // namespace orvo
