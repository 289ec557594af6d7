// LoRaWAN devices on the Comsol ThingPark network, created with an OAuth bearer token that is
// fetched once and kept for the life of the process. Progress shows as plain lines on
// standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/deviceRegister.h"

namespace orvo {

// The bearer token; empty until a token answer carried one. Only the main loop's task reads
// or writes it.
extern std::string ComsolToken;

// The token answer; only AccessToken is used.
struct ComsolTokenStruct {
  std::int64_t ExpiresIn = 0;  // "expires_in"
  std::string ClientID;        // "client_id"
  std::string CustomerID;      // "customer_id"
  std::string TokenType;       // "token_type"
  std::string AccessToken;     // "access_token"
  std::string Scope;           // "scope"
  std::string Jti;             // "jti"
};

// The body of the device creation request.
struct ComsolDeviceStruct {
  std::string Name;                             // "name"
  std::string Eui;                              // "EUI"
  std::string ActivationType = "OTAA";          // "activationType"
  std::string DeviceProfileID = "ADRF/DEMO.1";  // "deviceProfileId"
  std::string ApplicationEUI;                   // "applicationEUI"
  std::string ApplicationKey;                   // "applicationKey"
  std::string Marshal() const;
};

// Reads what it can of a token answer; the error when the body is not that record.
std::optional<std::string> UnmarshalComsolTokenStruct(std::string_view body,
                                                      ComsolTokenStruct& out);

// Asks for a token with the client-credentials grant and keeps it in ComsolToken.
void getComsolToken();

// Creates the device on Comsol, fetching a token first when none is held; 201 sends the
// registered notice.
void registerComsolDevice(DeviceRegisterStruct device);

}  // namespace orvo
