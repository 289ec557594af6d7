#include "service/iot.h"

namespace orvo {

int runService(int, char**) { return 0; }

}  // namespace orvo
