/*
 * Reads the request limits, the delivery ceiling and the values to withhold out of the
 * configuration, then wires every peer client from them. Only the Orvo platform gets an engine and
 * an adaptive limit; the Sigfox, Fastnet and Comsol clients run on their own plain transports.
 */
#include "peers/peers.h"

#include <algorithm>
#include <variant>

#include "core/configurationKeys.h"

namespace orvo {

SecretMask configurationSecrets(const Configuration& c) {
  std::vector<std::string> values;
  for (const ConfigurationKey& key : configurationKeys()) {
    if (!key.secret) continue;
    // The key table holds a pointer to the configuration's member, through which the value is
    // read; a key whose field is not text adds nothing.
    if (const auto* field = std::get_if<ConfigurationKey::TextField>(&key.field)) {
      values.push_back(c.*(*field));
    }
  }
  return SecretMask(values);
}

std::size_t deliveryCeiling(const Configuration& c) {
  // Clamped while still signed: 0 or -3 gives 1, whereas a negative number cast first would become
  // a huge ceiling.
  return static_cast<std::size_t>(std::max<std::int64_t>(c.ReplayConcurrency, 1));
}

http::Limits requestLimits(const Configuration& c) {
  http::Limits limits;
  limits.connect = std::chrono::seconds(c.RequestConnectSeconds);
  limits.stall = std::chrono::seconds(c.RequestStallSeconds);
  limits.total = std::chrono::seconds(c.RequestLimitSeconds);
  return limits;
}

// Members are initialised in the order of their declaration, not of this list: limits_ comes first
// because the transports take it, and the engine precedes platformLimit, which runs on its clock.
Peers::Peers(const Configuration& c, Clock& clock, MeasuredTransport::Observer platformObserver,
             std::string fastnetBase)
    : limits_(requestLimits(c)),
      orvoTransports_("orvo", limits_, platformObserver),
      engine(clock, deliveryCeiling(c)),
      platformLimit(deliveryCeiling(c), engine.clock()),
      measuredReads_("orvo", engineReads_, platformObserver),
      measuredWrites_("orvo", engineWrites_, platformObserver),
      platform({c.OrvoURL, c.OrvoUsername, c.OrvoPassword}, orvoTransports_.shared(),
               orvoTransports_.perRequest(), clock, configurationSecrets(c),
               PlatformDelivery{engine, measuredReads_, measuredWrites_, platformLimit}),
      sigfox({c.SigfoxURL, c.SigfoxUsername, c.SigfoxPassword}, sigfoxTransports_.shared(),
             sigfoxTransports_.perRequest(), configurationSecrets(c)),
      fastnet({std::move(fastnetBase), c.FastnetAppEui, c.FastnetAPIKey},
              fastnetTransports_.perRequest(), configurationSecrets(c)),
      comsol({c.ComsolTokenURL, c.ComsolURL, c.ComsolThingParkProfile, c.ComsolThingParkLogin,
              c.ComsolThingParkSecret},
             comsolTransports_.shared(), comsolTransports_.perRequest(), configurationSecrets(c)) {}

}  // namespace orvo
