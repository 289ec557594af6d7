#include "core/configuration.h"

namespace orvo {

Configuration ConfigFile;

}  // namespace orvo
