// The pause for test and benchmark builds: every step of the pacing still
// runs, in order, but no time passes. Never linked into the installed program.
#include <sched.h>

#include "platform/platform.h"

namespace dovrin::platform {

void sleep_milliseconds(unsigned) { ::sched_yield(); }

}  // namespace dovrin::platform
