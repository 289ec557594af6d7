// The road every received Sigfox message travels, polled or replayed from the cache: its
// payload decoded into result frames, each completed with the message's meta information and
// uploaded to the platform.
#pragma once

#include "sigfox/sigfox.h"

namespace orvo {

// Decodes the message's payload and posts each result frame, in order, to the platform.
// Returns false when some frame got no answer at all from the platform (the cache replay
// then keeps its file); true otherwise, also when nothing could be decoded or serialised.
bool processSigfoxData(const SigfoxMessageStruct& message);

}  // namespace orvo
