// The pause for test and benchmark builds: every step of the pacing still
// runs, in order, but no time passes and no thread is made for the idle
// seconds. Never linked into the installed program.
//
// DOVRIN_TEST_PAUSE_MS, when set to a number, makes each sleep of the
// pause take that many milliseconds instead: a test that needs a mailer's
// end to be seen at the end of its pause gives it that long.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/pause.h"

namespace dovrin::platform {

namespace {

unsigned test_pause_milliseconds() {
  static const unsigned milliseconds = [] {
    const char* text = std::getenv("DOVRIN_TEST_PAUSE_MS");
    return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 0u;
  }();
  return milliseconds;
}

}  // namespace

void sleep_milliseconds(unsigned) {
  if (unsigned ms = test_pause_milliseconds(); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

void run_at_idle_priority(void (*work)(void*), void* context) { work(context); }

}  // namespace dovrin::platform
