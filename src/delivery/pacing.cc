#include "delivery/pacing.h"

#include "platform/platform.h"

namespace dovrin {

namespace {

template <std::size_t N>
void say(const char (&text)[N]) {
  platform::write_standard_error(text, N - 1);
}

void idle_sleeps(void*) {
  for (int i = 0; i < 4; ++i) platform::sleep_milliseconds(500);
}

}  // namespace

void pace_after_delivery(int& pending_children) {
  say("dovrin: Sleeping\n");
  platform::sleep_milliseconds(1000);
  say("dovrin: Idle\n");
  platform::run_at_idle_priority(idle_sleeps, nullptr);
  say("dovrin: Regular priority\n");
  ++pending_children;
  if (pending_children >= max_outstanding_mailers) {
    say("dovrin: waiting for some child to end\n");
    platform::wait_for_any_child();
    say("dovrin: some child finished\n");
    --pending_children;  // also when the wait failed: the count must not stay at ten
  }
}

}  // namespace dovrin
