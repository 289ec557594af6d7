#include "peers/peers.h"

namespace orvo {

Peers::Peers(const Configuration& c, MeasuredTransport::Observer platformObserver,
             std::string fastnetBase)
    : orvoTransports_("orvo", std::move(platformObserver)),
      platform({c.OrvoURL, c.OrvoUsername, c.OrvoPassword}, orvoTransports_.shared(),
               orvoTransports_.perRequest()),
      sigfox({c.SigfoxURL, c.SigfoxUsername, c.SigfoxPassword}, sigfoxTransports_.shared(),
             sigfoxTransports_.perRequest()),
      fastnet({std::move(fastnetBase), c.FastnetAppEui, c.FastnetAPIKey},
              fastnetTransports_.perRequest()),
      comsol({c.ComsolTokenURL, c.ComsolURL, c.ComsolThingParkProfile, c.ComsolThingParkLogin,
              c.ComsolThingParkSecret},
             comsolTransports_.shared(), comsolTransports_.perRequest()) {}

}  // namespace orvo
