/*
 * Builds the rows of configuration keys once and answers questions from them: all rows, one row by
 * name, or the rows as Markdown. Small builders fill in a row's type, field and flags, and a row
 * whose flags no builder covers is finished by a lambda called on the spot. A row holds a pointer
 * to a member of Configuration rather than a value, so the same table serves whichever record a
 * caller has. Names, defaults and meanings are held as views, so a new row must be given text that
 * lives as long as the program, as literals do.
 */
#include "core/configurationKeys.h"

#include <fmt/format.h>

#include "support/text.h"

namespace orvo {
namespace {

using K = ConfigurationKey;
// Stands for "no maximum" and equals the default of ConfigurationKey::max. rangeText compares
// against it, so a row without an upper end must use exactly this number or the documentation
// prints all its digits.
constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

// The builder that secret, address and list start from. The type stays KeyType::Text, the row's
// own default, and the number-only members min, max and unit are left alone.
K text(std::string_view name, std::string Configuration::*field, std::string_view meaning,
       std::string_view defaultValue = {}) {
  K key;
  key.name = name;
  // The type of the member pointer picks the variant's alternative, here TextField. It has to
  // agree with key.type: Text and List go with a string, Inputs with the vector, Integer with the
  // 64-bit number.
  key.field = field;
  key.defaultValue = defaultValue;
  key.meaning = meaning;
  return key;
}

// Takes no default on purpose of its signature: a secret row has an empty one, so the
// documentation shows a blank default for it.
K secret(std::string_view name, std::string Configuration::*field, std::string_view meaning) {
  K key = text(name, field, meaning);
  // Must be set for each key whose value is a credential, since this flag is what makes -check
  // print a placeholder instead of the value.
  key.secret = true;
  return key;
}

// For a single URL. The flag leaves the type at Text and only marks that a password inside the URL
// has to be masked by -check; an address key has no default either.
K address(std::string_view name, std::string Configuration::*field, std::string_view meaning) {
  K key = text(name, field, meaning);
  key.address = true;
  return key;
}

// The field is still one std::string, as with text. KeyType::List only says that the file may give
// a list as well, which ends up comma-separated in that string, so a default must be written
// comma-separated too.
K list(std::string_view name, std::string Configuration::*field, std::string_view meaning,
       std::string_view defaultValue = {}) {
  K key = text(name, field, meaning, defaultValue);
  key.type = KeyType::List;
  return key;
}

// Doesn't start from text because the field is a vector, another alternative of the variant. There
// is no default text: a key left out means an empty vector.
K inputs(std::string_view name, std::vector<DigitalInput> Configuration::*field,
         std::string_view meaning) {
  K key;
  key.name = name;
  key.type = KeyType::Inputs;
  key.field = field;
  key.meaning = meaning;
  return key;
}

// The default is passed as text, as in the other rows, and an empty one shows as a blank cell.
// Both min and max are allowed values and have the same type, so swapping them compiles:
// ElectionTTL passes "15", 2, 3600.
K integer(std::string_view name, std::int64_t Configuration::*field, std::string_view defaultValue,
          std::int64_t min, std::int64_t max, std::string_view unit, std::string_view meaning) {
  // Designated initializers must follow the order in which ConfigurationKey declares its members.
  // Those left out keep their defaults: zeroIsUnset true, secret and address false.
  return K{.name = name,
           .type = KeyType::Integer,
           .field = field,
           .defaultValue = defaultValue,
           .min = min,
           .max = max,
           .unit = unit,
           .meaning = meaning};
}

// A limit of outgoing requests in seconds, from 1: 0 is refused, not "unset".
K limit(std::string_view name, std::int64_t Configuration::*field, std::string_view defaultValue,
        std::int64_t max, std::string_view meaning) {
  // The lower end is fixed at 1, so a row states only its upper end: RequestStallSeconds passes
  // 3600 and is documented as 1 to 3600.
  K key = integer(name, field, defaultValue, 1, max, "seconds", meaning);
  // Left true, an explicit 0 would count as unset and give way to the default. With false an
  // absent key keeps the record's own initial value, so the default here and the initializer in
  // Configuration must change together: 30, 120 and 180 in both places.
  key.zeroIsUnset = false;
  return key;
}

// Meaning of keys that are still recognized. Dropping such a row would make findConfigurationKey
// return nullptr for a name that an existing file may contain.
constexpr std::string_view kUnused = "accepted, not used";
constexpr const char* kDefaultCachePath = "/usr/local/orvo/orvo-zade/cache";
constexpr const char* kDefaultDataRoute = "/sigfox/data";
constexpr const char* kDefaultLookupTableFile = "/etc/orvo/orvo-zade/lookup-table.csv";
constexpr const char* kDefaultCertificateMappings = "/etc/orvo/orvo-zade/certificates.json";
// Written in the form a List value is kept in, comma-separated. An instance that sets no Roles
// therefore gets all three.
constexpr const char* kDefaultRoles = "callbacks,polling,provisioning";
// The same for every instance that leaves ElectionName unset, so such instances contend for one
// etcd key when they use the same cluster.
constexpr const char* kDefaultElectionName = "orvo-zade";

// Rows in the record's declaration order, which is the order of -check's output.
const std::vector<K>& table() {
  using C = Configuration;
  // Built on the first call, which the language makes thread-safe, and const from then on. The
  // vector never grows afterwards, so the pointers and spans handed out below stay valid. As a
  // local static it can also be used while other globals are still being initialized.
  static const std::vector<K> all{
      text("DeviceName", &C::DeviceName, "base of the names of new LoRaWAN devices"),
      text("BillingPackage", &C::BillingPackage, "Fastnet billing package of new devices"),
      text("FastNetClass", &C::FastNetClass, "Fastnet device class of new devices"),
      address("SigfoxURL", &C::SigfoxURL, "Sigfox API v2 base address, without a closing `/`"),
      text("SigfoxUsername", &C::SigfoxUsername, "Sigfox API login (HTTP Basic)"),
      secret("SigfoxPassword", &C::SigfoxPassword, "Sigfox API password"),
      text("DeviceTypeID", &C::DeviceTypeID, "Sigfox device type of newly created devices"),
      text("DeviceID", &C::DeviceID, kUnused),
      text("ProductCertificate", &C::ProductCertificate,
           "Sigfox product certificate when neither the device nor the mapping names one"),
      text("SifgoxPrefix", &C::SifgoxPrefix,
           "prefix of new Sigfox device names (the key is spelt this way)"),
      text("OrvoUsername", &C::OrvoUsername, "platform login (HTTP Basic)"),
      secret("OrvoPassword", &C::OrvoPassword, "platform password"),
      address("OrvoURL", &C::OrvoURL, "platform base address, without a closing `/`"),
      address("ComsolURL", &C::ComsolURL, "Comsol ThingPark device API"),
      address("ComsolTokenURL", &C::ComsolTokenURL, "Comsol ThingPark token service"),
      text("ComsolThingParkProfile", &C::ComsolThingParkProfile, "Comsol API account profile"),
      text("ComsolThingParkLogin", &C::ComsolThingParkLogin, "Comsol API account login"),
      secret("ComsolThingParkSecret", &C::ComsolThingParkSecret, "Comsol API account secret"),
      text("LoraWanNetwork", &C::LoraWanNetwork,
           "`Fastnet` or `Comsol` (exact case): where new LoRaWAN devices are created"),
      text("FastnetAppEui", &C::FastnetAppEui,
           "Fastnet application (the Fastnet API address itself is built in)"),
      secret("FastnetAPIKey", &C::FastnetAPIKey, "Fastnet API key"),
      inputs("DigitalInputs", &C::DigitalInputs,
             "list of `{ID, Label, Invert}` labelling the digital inputs 1 to 8 of sensor frames"),
      inputs("BrenloInputs", &C::BrenloInputs,
             "list of `{ID, Label, Invert}` for the inputs 1 to 5 of Brenlo frames; built-in "
             "labels when empty"),
      text("DigitalInput1", &C::DigitalInput1, kUnused),
      text("DigitalInput2", &C::DigitalInput2, kUnused),
      text("DigitalInput3", &C::DigitalInput3, kUnused),
      text("DigitalInput4", &C::DigitalInput4, kUnused),
      text("DigitalInput5", &C::DigitalInput5, kUnused),
      text("DigitalInput6", &C::DigitalInput6, kUnused),
      text("DigitalInput7", &C::DigitalInput7, kUnused),
      text("DigitalInput8", &C::DigitalInput8, kUnused),
      text("ComsolRoute", &C::ComsolRoute, kUnused),
      text("IOTPort", &C::IOTPort,
           "listen address of the callback server, `host:port` or `:port` (every interface); "
           "port 0 takes a free port, and the info record \"Listening for Sigfox callbacks on "
           "[host:port]\" says which; required"),
      text("SigfoxRoute", &C::SigfoxRoute,
           "path of the event route; its ping route is this path + `/ping`"),
      text("SigfoxDataRoute", &C::SigfoxDataRoute, "path of the data route", kDefaultDataRoute),
      text("SigfoxVersion", &C::SigfoxVersion, kUnused),
      integer("PollFreqMinute", &C::PollFreqMinute, "1", 1, 10'000'000, "minutes",
              "minutes between two Sigfox polls"),
      [] {
        // Newer than the first release: 0 is refused, not "unset".
        K key = integer("PollConcurrency", &C::PollConcurrency, "1", 1, 64, "",
                        "Sigfox devices polled at once; the requests of one device always one "
                        "after another, in their order");
        // integer() leaves the flag true, hence the lambda. Cleared, an explicit 0 stays 0 and
        // lies below the minimum of 1, while an absent key keeps the initial 1 of the record.
        key.zeroIsUnset = false;
        return key;
      }(),
      text("PT1000Label", &C::PT1000Label,
           "label of the PT1000 temperature of Brenlo frames; `PT1000` when empty"),
      text("CallbackCachePath", &C::CallbackCachePath,
           "directory of the callback cache; must exist", kDefaultCachePath),
      text("LookupMethod", &C::LookupMethod,
           "`algorithm` (exactly) computes dBm from voltage; anything else uses the lookup table"),
      text("LookupTableFile", &C::LookupTableFile, "voltage,dBm rows for the table method",
           kDefaultLookupTableFile),
      text("CertificateMappings", &C::CertificateMappings,
           "JSON array of `{deviceType, certificate}`, read at every registration",
           kDefaultCertificateMappings),
      secret("CallbackToken", &C::CallbackToken,
             "when set, callers of the data and event routes must send "
             "`Authorization: Bearer <token>`"),
      integer("ReplayConcurrency", &C::ReplayConcurrency, "256", 1, 1024, "",
              "the ceiling of the platform's delivery requests in flight, which adapt between 1 "
              "and it to what the platform takes; the files of one device always one after "
              "another"),
      integer("MaxConnections", &C::MaxConnections, "", 0, kNoLimit, "connections",
              "open connections of the callback server at the most; at the cap the one that "
              "gets least done, of the source that holds the most, makes room; 0: the "
              "descriptor limit less 128 and twice `ReplayConcurrency`, left for the cache "
              "writer, the logs, the replay's files and the blocking clients, and for the "
              "platform's delivery requests in flight and the idle connections kept for them"),
      [] {
        // Newer than the first release: 0 means no share, not "unset".
        K key = integer("MaxConnectionsPerSource", &C::MaxConnectionsPerSource, "64", 0, kNoLimit,
                        "connections",
                        "open connections of one source at the most while more than three "
                        "quarters of the cap are open, on the callback and the metrics servers: "
                        "its address, or behind `TrustedProxies` the caller they forward; a "
                        "source at it then makes room from its own idle connections, or its new "
                        "one is closed at accept (a forwarded caller is answered 429); with room "
                        "to spare one source may hold any number; 0: no share");
        // The minimum here is 0, so 0 is in range and has its own meaning. With the flag left true
        // it would turn into 64 and the share could not be switched off. The 64 is repeated as the
        // initial value in Configuration, and the two have to agree.
        key.zeroIsUnset = false;
        return key;
      }(),
      text("TLSCertificateFile", &C::TLSCertificateFile,
           "PEM certificate of the callback server, its chain after it; set with `TLSKeyFile`, "
           "the callback server speaks TLS 1.2 and 1.3 only; both or neither; loaded again on "
           "SIGHUP and when either file changes"),
      text("TLSKeyFile", &C::TLSKeyFile,
           "PEM private key of `TLSCertificateFile`, without a passphrase"),
      text("TLSClientCAFile", &C::TLSClientCAFile,
           "PEM CA certificates: when set (with TLS), callers must present a certificate that "
           "chains to one of them"),
      list("CallbackAllowFrom", &C::CallbackAllowFrom,
           "IPv4 and IPv6 addresses and CIDR ranges that may call the callback server, a list in "
           "the file or comma-separated text; any other caller is closed at accept, before a "
           "byte is read, and counted; empty: everyone"),
      list("TrustedProxies", &C::TrustedProxies,
           "addresses and CIDR ranges of load balancers in front of the callback server: their "
           "caller is the last `X-Forwarded-For` hop that is none of them, judged by "
           "`CallbackAllowFrom` (refused: 403)"),
      text("MetricsAddress", &C::MetricsAddress,
           "where `/metrics` and the probes `/livez`, `/readyz` and `/health` are served, "
           "`host:port` (port 0 takes a free one, named in the info record \"Serving /metrics "
           "and /health on [host:port]\"); empty: nowhere"),
      text("MetricsTLSCertificateFile", &C::MetricsTLSCertificateFile,
           "PEM certificate of the metrics server; set with `MetricsTLSKeyFile`, it speaks TLS "
           "only; both or neither; reloaded as the callback pair"),
      text("MetricsTLSKeyFile", &C::MetricsTLSKeyFile,
           "PEM private key of `MetricsTLSCertificateFile`, without a passphrase"),
      text("MetricsTLS", &C::MetricsTLS,
           "`callback`: the metrics server speaks TLS with the callback server's pair (the "
           "metrics pair unset); empty: TLS exactly when the metrics pair is set"),
      secret("MetricsToken", &C::MetricsToken,
             "when set, `/metrics`, `/status` and `/status.json` want `Authorization: Bearer "
             "<token>` (401 otherwise); `/livez`, `/readyz` and `/health` stay open"),
      list("Roles", &C::Roles,
           "what this instance runs, a list in the file or comma-separated text: `callbacks` "
           "(the callback server and the replay of its own cache), `polling` (the Sigfox poll, "
           "and the disengage on event callbacks), `provisioning` (the work lists); an unknown "
           "role ends start-up with status 2",
           kDefaultRoles),
      [] {
        // The only row that is both a list and an address, which no single builder gives.
        K key = list("EtcdEndpoints", &C::EtcdEndpoints,
                     "`http://` or `https://` addresses of an etcd cluster, a list in the file or "
                     "comma-separated text, tried in turn; empty: no election, the instance runs "
                     "its roles");
        // Etcd addresses may carry a password like any other URL, so each one in the list needs
        // the masking of -check. typeName shows the pair of flags as "addresses".
        key.address = true;
        return key;
      }(),
      text("ElectionName", &C::ElectionName, "the etcd key the leader holds", kDefaultElectionName),
      integer("ElectionTTL", &C::ElectionTTL, "15", 2, 3600, "seconds",
              "seconds of the leader's lease"),
      text("EtcdUsername", &C::EtcdUsername, "etcd's own authentication"),
      secret("EtcdPassword", &C::EtcdPassword, "etcd's password"),
      limit("RequestConnectSeconds", &C::RequestConnectSeconds, "30", 300,
            "seconds an outgoing request may take to establish its connection, TLS and proxy "
            "handshakes included"),
      limit("RequestStallSeconds", &C::RequestStallSeconds, "120", 3600,
            "seconds an outgoing request may go without a byte moving either way"),
      limit("RequestLimitSeconds", &C::RequestLimitSeconds, "180", 3600,
            "seconds a whole outgoing request may take, its answer's body included"),
  };
  return all;
}

// The word for the type column of the documentation. KeyType alone is too coarse for it: a Text
// row becomes "secret", "address" or "text" by its flags, and secret is tested first, so it wins
// if a row has both.
std::string_view typeName(const K& key) {
  switch (key.type) {
    case KeyType::Text:
      return key.secret ? "secret" : key.address ? "address" : "text";
    case KeyType::List:
      return key.address ? "addresses" : "list";
    case KeyType::Inputs:
      return "inputs";
    case KeyType::Integer:
      return "integer";
  }
  // Reached only for a value outside the enumerators. The switch has no default label, so
  // compilers that check switches can point out a KeyType added later.
  return "";
}

// The text of the allowed column: ElectionTTL with 2 and 3600 gives "2 to 3600", MaxConnections
// with 0 and kNoLimit gives "0 or more".
std::string rangeText(const K& key) {
  // Rows of other types still carry the extreme defaults of min and max, which would otherwise be
  // printed as if they were a real range.
  if (key.type != KeyType::Integer) return "";
  if (key.max == kNoLimit) return fmt::format("{} or more", key.min);
  return fmt::format("{} to {}", key.min, key.max);
}

}  // namespace

// The span refers to the static table, so a caller may keep it for the life of the program and
// cannot change rows through it.
std::span<const ConfigurationKey> configurationKeys() { return table(); }

// Needs one pass for both kinds of match: it remembers the first row that matches without regard
// to case and goes on looking for an exact one. "iotport" therefore visits the whole table before
// it yields the IOTPort row.
const ConfigurationKey* findConfigurationKey(std::string_view name) {
  const K* folded = nullptr;
  for (const K& key : table()) {
    // Returns at once even when a folded match was already found, which is what gives the exact
    // spelling priority over table order.
    if (key.name == name) return &key;
    if (folded == nullptr && equalFold(key.name, name)) folded = &key;
  }
  // Still null when no row matched in either way, so callers must test the result before using it.
  return folded;
}

// Rows are joined as they stand, without escaping. A meaning or default that contains a vertical
// bar or a line feed would split its row, so keep both out of the table's text.
std::string configurationKeyTable() {
  // Five columns, in step with the five placeholders of the row format below; a new column needs a
  // heading, a dash cell and a placeholder.
  std::string out = "| key | type | default | allowed | meaning |\n|---|---|---|---|---|\n";
  for (const K& key : table()) {
    // An empty default becomes an empty cell. Formatting it like the others would leave a bare
    // pair of backticks in the document.
    const std::string shown =
        key.defaultValue.empty() ? std::string() : fmt::format("`{}`", key.defaultValue);
    // The unit is not printed, so a meaning has to name it itself, as "seconds of the leader's
    // lease" does.
    out += fmt::format("| `{}` | {} | {} | {} | {} |\n", key.name, typeName(key), shown,
                       rangeText(key), key.meaning);
  }
  return out;
}

}  // namespace orvo
