#include "service/configuration.h"

namespace orvo {

Configuration ConfigFile;

}  // namespace orvo
