// The pause for test and benchmark builds: every step of the pacing still
// runs, in order, but no time passes and no thread is made for the idle
// half. Never linked into the installed program.
#include "platform/pause.h"

namespace dovrin::platform {

void sleep_milliseconds(unsigned) {}

void run_at_idle_priority(void (*work)(void*), void* context) { work(context); }

}  // namespace dovrin::platform
