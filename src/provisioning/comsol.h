// LoRaWAN devices on the Comsol ThingPark network, created with an OAuth bearer token that is
// fetched once and kept by the Comsol client for its life. Progress shows as plain lines on
// standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "peers/comsolApi.h"
#include "platform/deviceRegister.h"
#include "provisioning/notices.h"
#include "provisioning/settings.h"

namespace orvo {

// The token answer; only AccessToken is used.
struct ComsolTokenAnswer {
  std::int64_t ExpiresIn = 0;  // "expires_in"
  std::string ClientID;        // "client_id"
  std::string CustomerID;      // "customer_id"
  std::string TokenType;       // "token_type"
  std::string AccessToken;     // "access_token"
  std::string Scope;           // "scope"
  std::string Jti;             // "jti"
};

// The body of the device creation request.
struct ComsolDevice {
  std::string Name;                             // "name"
  std::string Eui;                              // "EUI"
  std::string ActivationType = "OTAA";          // "activationType"
  std::string DeviceProfileID = "ADRF/DEMO.1";  // "deviceProfileId"
  std::string ApplicationEUI;                   // "applicationEUI"
  std::string ApplicationKey;                   // "applicationKey"
  std::string toJson() const;
};

// Reads what it can of a token answer; the error when the body is not that record.
std::optional<std::string> parseComsolTokenAnswer(std::string_view body, ComsolTokenAnswer& out);

class ComsolDevices {
 public:
  // Devices are named after DeviceName.
  ComsolDevices(ComsolApi& comsol, Notices& notices, const ProvisioningSettings& settings)
      : comsol_(comsol), notices_(notices), deviceName_(settings.DeviceName) {}

  // Asks for a token with the client-credentials grant and has the client keep it, an empty
  // one when the answer carried none.
  void requestToken();

  // Creates the device on Comsol, asking for a token first when none is held; 201 sends the
  // registered notice.
  void createDevice(const DeviceRecord& device);

 private:
  ComsolApi& comsol_;
  Notices& notices_;
  std::string deviceName_;
};

}  // namespace orvo
