#include "provisioning/comsol.h"

#include "core/configuration.h"
#include "core/metrics.h"
#include "provisioning/diagnostics.h"
#include "provisioning/notices.h"
#include "support/http.h"
#include "support/json.h"
#include "support/jsonWriter.h"
#include "support/url.h"
#include "support/withhold.h"

namespace orvo {

std::string ComsolToken;

namespace {

std::string shownToken() { return ComsolToken.empty() ? std::string() : std::string(kWithheld); }

}  // namespace

std::string ComsolDeviceStruct::Marshal() const {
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

std::optional<std::string> UnmarshalComsolTokenStruct(std::string_view body,
                                                      ComsolTokenStruct& out) {
  return bindJson(parseJson(body), "ComsolTokenStruct", out,
                  [](JsonReader& r, ComsolTokenStruct& t) {
                    r.integer("expires_in", t.ExpiresIn);
                    r.text("client_id", t.ClientID);
                    r.text("customer_id", t.CustomerID);
                    r.text("token_type", t.TokenType);
                    r.text("access_token", t.AccessToken);
                    r.text("scope", t.Scope);
                    r.text("jti", t.Jti);
                  });
}

void getComsolToken() {
  http::Request request;
  request.method = "POST";
  request.url = ConfigFile.ComsolTokenURL;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"},
                     {"Cache-Control", "no-cache"}};
  // The account values go in as configured, without percent-encoding.
  request.body = "grant_type=client_credentials&client_id=" + ConfigFile.ComsolThingParkProfile +
                 "/" + ConfigFile.ComsolThingParkLogin +
                 "&client_secret=" + ConfigFile.ComsolThingParkSecret;
  const http::Result result =
      metrics::sendMeasured("comsol", "token", http::Client::Shared, request);
  if (!result) return;  // no token; the creation goes out without one
  const http::Response& response = result.response();

  ComsolTokenStruct token;
  (void)UnmarshalComsolTokenStruct(response.body, token);  // what could be read counts
  writeDiagnosticLine("Token response: " + response.protocol + " " + response.status + " " +
                      dumpHeaders(response.headers));
  writeDiagnosticLine("Token response Body: " + withholdSecrets(response.body));
  // Whatever the status: an answer without a token leaves the token empty.
  ComsolToken = token.AccessToken;
  writeDiagnosticLine("\nComsolToken: " + shownToken());
}

void registerComsolDevice(DeviceRegisterStruct device) {
  metrics::ProvisioningStep step("comsol", "register");
  const std::optional<std::string> name = loraDeviceName(device, "registerComsolDevice");
  if (!name) return;
  if (ComsolToken.empty()) getComsolToken();

  const std::string url = ConfigFile.ComsolURL + "/devices";
  writeDiagnosticLine("Comsol URL:> " + maskUrlPassword(url));
  ComsolDeviceStruct body;
  body.Name = *name;
  body.Eui = device.Euid;
  body.ApplicationEUI = device.Appid;
  body.ApplicationKey = device.Appkey;

  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + ComsolToken},
                     {"Cache-Control", "no-cache"}};
  request.body = body.Marshal();
  writeDiagnosticLine("\nreq: " + dumpRequest(request));

  const http::Result result =
      metrics::sendMeasured("comsol", "device-create", http::Client::PerRequest, request);
  if (!result) {
    writeDiagnosticLine("\nregisterComsolDevice - request failed: " + result.error());
    return;
  }
  const http::Response& response = result.response();
  writeDiagnosticLine("\nregisterComsolDevice - response Status: " + response.status);
  writeDiagnosticLine("response Headers: " + dumpHeaders(response.headers));
  writeDiagnosticLine("response Body: " + withholdSecrets(response.body));
  if (response.code == 201) {
    step.done();
    sendSuccessfulRegistration(device.DeviceID);
  }
}

}  // namespace orvo
