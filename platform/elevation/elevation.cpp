/*
 * Asks the kernel on each call, so nothing is cached.
 */
#include "platform/elevation/elevation.h"

#include <unistd.h>

namespace vorlan::platform::elevation {

bool is_elevated() { return ::geteuid() == 0; }

}  // namespace vorlan::platform::elevation
