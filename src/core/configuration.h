// The service's configuration record: loaded once at start-up into a value that start-up hands
// down; nothing reads it from a global.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo {

// One digital input of the sensor frames (DigitalInputs) or of Brenlo frames (BrenloInputs).
struct DigitalInput {
  std::int64_t ID = 0;
  std::string Label;
  std::optional<bool> Invert;  // absent behaves as false where it is used
};

// Keys of the configuration file and environment variables are these field names.
struct Configuration {
  std::string DeviceName;
  std::string BillingPackage;
  std::string FastNetClass;
  std::string SigfoxURL;
  std::string SigfoxUsername;
  std::string SigfoxPassword;
  std::string DeviceTypeID;
  std::string DeviceID;
  std::string ProductCertificate;
  std::string SifgoxPrefix;  // spelt this way in every installed configuration
  std::string OrvoUsername;
  std::string OrvoPassword;
  std::string OrvoURL;
  std::string ComsolURL;
  std::string ComsolTokenURL;
  std::string ComsolThingParkProfile;
  std::string ComsolThingParkLogin;
  std::string ComsolThingParkSecret;
  std::string LoraWanNetwork;
  std::string FastnetAppEui;
  std::string FastnetAPIKey;
  std::vector<DigitalInput> DigitalInputs;
  std::vector<DigitalInput> BrenloInputs;
  std::string DigitalInput1;
  std::string DigitalInput2;
  std::string DigitalInput3;
  std::string DigitalInput4;
  std::string DigitalInput5;
  std::string DigitalInput6;
  std::string DigitalInput7;
  std::string DigitalInput8;
  std::string ComsolRoute;
  std::string IOTPort;
  std::string SigfoxRoute;
  std::string SigfoxDataRoute;
  std::string SigfoxVersion;
  std::int64_t PollFreqMinute = 0;
  // Sigfox devices polled at once (each device's requests always one after another).
  std::int64_t PollConcurrency = 1;
  std::string PT1000Label;
  std::string CallbackCachePath;
  std::string LookupMethod;
  std::string LookupTableFile;
  std::string CertificateMappings;
  // When set, callers of the data and event routes must send "Authorization: Bearer <token>".
  std::string CallbackToken;
  // Cache files replayed at once (the files of one device always one after another).
  std::int64_t ReplayConcurrency = 0;
  // Open connections of the callback server at the most; 0 derives it from the descriptor
  // limit.
  std::int64_t MaxConnections = 0;
  // Open connections of one source (its address, or the caller behind a trusted proxy) at the
  // most, on the callback and metrics servers; 0: no share. Unlike MaxConnections, 0 is a value.
  std::int64_t MaxConnectionsPerSource = 64;
  // The callback server's TLS pair (PEM), both or neither; set, it speaks TLS only.
  std::string TLSCertificateFile;
  std::string TLSKeyFile;
  // When set, TLS callers must present a certificate chaining to these CAs.
  std::string TLSClientCAFile;
  // Who may call the callback server, comma-separated addresses and CIDR ranges; empty:
  // everyone. TrustedProxies: the load balancers whose X-Forwarded-For is believed.
  std::string CallbackAllowFrom;
  std::string TrustedProxies;
  // Where /metrics and /health are served, host:port; empty for nowhere.
  std::string MetricsAddress;
  // The metrics server's own TLS pair; or MetricsTLS "callback" to borrow the callback pair.
  std::string MetricsTLSCertificateFile;
  std::string MetricsTLSKeyFile;
  std::string MetricsTLS;
  // When set, /metrics wants "Authorization: Bearer <token>"; the probes stay open.
  std::string MetricsToken;
  // What this instance runs, comma-separated: callbacks, polling, provisioning.
  std::string Roles;
  // The etcd cluster that elects the one instance running polling and provisioning,
  // comma-separated http(s) addresses; empty: no election, this instance runs its roles.
  std::string EtcdEndpoints;
  std::string ElectionName;
  std::int64_t ElectionTTL = 0;  // seconds
  std::string EtcdUsername;
  std::string EtcdPassword;
  // The limits of every outgoing request, in seconds: establishing the connection, no byte
  // moving either way, the whole exchange. Unlike the first release's whole numbers, 0 is no
  // "unset" here: absent keys keep these values.
  std::int64_t RequestConnectSeconds = 30;
  std::int64_t RequestStallSeconds = 120;
  std::int64_t RequestLimitSeconds = 180;
};

}  // namespace orvo
