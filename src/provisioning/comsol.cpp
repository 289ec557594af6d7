/*
 * Creates a device on Comsol in one pass: the name is derived from the EUI, a token is fetched if
 * the client holds none, the creation request is sent, and a 201 leads to the registered notice.
 * The token lives in the Comsol client, not here, so one fetched for a device serves the devices
 * after it. A failure ends the pass with a diagnostic line at most; nothing is thrown or returned
 * to the caller from these paths.
 */
#include "provisioning/comsol.h"

#include "core/metrics.h"
#include "provisioning/diagnostics.h"
#include "support/http.h"
#include "support/json.h"
#include "support/jsonWriter.h"
#include "support/url.h"
#include "support/withhold.h"

namespace orvo {

// Only four members are filled by createDevice; activationType and deviceProfileId go out with the
// defaults set in the struct.
std::string ComsolDevice::toJson() const {
  JsonWriter w(160);
  w.beginObject();
  w.key("name");
  w.value(Name);
  w.key("EUI");
  w.value(Eui);
  w.key("activationType");
  w.value(ActivationType);
  w.key("deviceProfileId");
  w.value(DeviceProfileID);
  w.key("applicationEUI");
  w.value(ApplicationEUI);
  w.key("applicationKey");
  w.value(ApplicationKey);
  w.endObject();
  return w.takeText();
}

// An empty optional means success here; a value is the error text.
std::optional<std::string> parseComsolTokenAnswer(std::string_view body, ComsolTokenAnswer& out) {
  return bindJson(parseJson(body), "ComsolTokenStruct", out,
                  [](JsonReader& r, ComsolTokenAnswer& t) {
                    r.integer("expires_in", t.ExpiresIn);
                    r.text("client_id", t.ClientID);
                    r.text("customer_id", t.CustomerID);
                    r.text("token_type", t.TokenType);
                    r.text("access_token", t.AccessToken);
                    r.text("scope", t.Scope);
                    r.text("jti", t.Jti);
                  });
}

// When no answer comes, the client's token stays as it was. Any answer replaces it, even with an
// empty one.
void ComsolDevices::requestToken() {
  const http::Result result = comsol_.requestToken(comsol_.tokenRequest());
  if (!result) return;  // no token; the creation goes out without one
  const http::Response& response = result.response();

  ComsolTokenAnswer token;
  (void)parseComsolTokenAnswer(response.body, token);  // what could be read counts
  writeDiagnosticLine("Token response: " + response.protocol + " " + response.status + " " +
                      dumpHeaders(response.headers));
  writeDiagnosticLine("Token response Body: " +
                      comsol_.secrets().apply(withholdSecrets(response.body)));
  // Whatever the status: an answer without a token leaves the token empty.
  const std::string shown = token.AccessToken.empty() ? "" : std::string(kWithheld);
  // The move leaves AccessToken in an unspecified state, so whether a token came is decided before
  // it.
  comsol_.keepToken(std::move(token.AccessToken));
  writeDiagnosticLine("\nComsolToken: " + shown);
}

void ComsolDevices::createDevice(const DeviceRecord& device) {
  metrics::ProvisioningStep step("comsol", "register");
  const std::optional<std::string> name =
      loraDeviceName(deviceName_, device, "registerComsolDevice");
  if (!name) return;
  // Only an empty token triggers a request. It may still be empty afterwards, and the device is
  // then sent all the same.
  if (comsol_.token().empty()) requestToken();

  writeDiagnosticLine("Comsol URL:> " + maskUrlPassword(comsol_.address("/devices")));
  ComsolDevice body;
  body.Name = *name;
  body.Eui = device.Euid;
  body.ApplicationEUI = device.Appid;
  body.ApplicationKey = device.Appkey;
  const http::Request request = comsol_.deviceRequest("/devices", body.toJson());
  writeDiagnosticLine("\nreq: " + dumpRequest(request));

  const http::Result result = comsol_.send(request, "device-create");
  if (!result) {
    writeDiagnosticLine("\nregisterComsolDevice - request failed: " + result.error());
    return;
  }
  const http::Response& response = result.response();
  writeDiagnosticLine("\nregisterComsolDevice - response Status: " + response.status);
  writeDiagnosticLine("response Headers: " + dumpHeaders(response.headers));
  // Built after the token request so that it covers the token now in use. withholdSecrets goes by
  // member name; this mask adds the key and token themselves, in case the answer repeats them
  // under another name.
  const SecretMask secrets = comsol_.secrets().with(device.Appkey).with(comsol_.token());
  writeDiagnosticLine("response Body: " + secrets.apply(withholdSecrets(response.body)));
  // Another success code, such as 200, neither marks the step done nor sends the notice.
  if (response.code == 201) {
    step.done();
    notices_.sendSuccessfulRegistration(device.DeviceID);
  }
}

}  // namespace orvo
