// Frame upload: the road every received message travels, polled or replayed from the cache.
#pragma once

#include <string>

#include "sigfox/sigfox.h"

namespace orvo {

// Decodes the message's payload and posts each result frame, in order, to the platform.
// Returns false when some frame got no answer at all from the platform (the cache replay
// then keeps its file); true otherwise, also when nothing could be decoded or serialised.
bool processSigfoxData(const SigfoxMessageStruct& message);

// Posts one document; true when the platform answered at all, whatever the status.
bool sendOrvoFrame(const std::string& document);

}  // namespace orvo
