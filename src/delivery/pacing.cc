#include "delivery/pacing.h"

#include "platform/pause.h"
#include "platform/programs.h"
#include "report/report.h"

namespace dovrin {

namespace {

void idle_sleeps(void*) {
  for (unsigned i = 0; i < idle_steps; ++i) platform::sleep_milliseconds(idle_step_milliseconds);
}

// Lets go of the mailer at `index`, keeping the others in the order they
// were started.
void forget(pending_children& pending, std::size_t index) {
  for (std::size_t i = index; i + 1 < pending.count; ++i) {
    pending.children[i] = std::move(pending.children[i + 1]);
    pending.records[i] = pending.records[i + 1];
  }
  --pending.count;
  pending.children[pending.count].reset();
}

}  // namespace

void pace_after_delivery(pending_children& pending, platform::child_process child,
                         std::size_t record) {
  say("dovrin: Sleeping\n");
  platform::sleep_milliseconds(pause_sleep_milliseconds);
  say("dovrin: Idle\n");
  platform::run_at_idle_priority(idle_sleeps, nullptr);
  say("dovrin: Regular priority\n");
  pending.children[pending.count] = std::move(child);
  pending.records[pending.count] = record;
  ++pending.count;
  if (pending.count >= max_outstanding_mailers) {
    say("dovrin: waiting for some child to end\n");
    platform::child_end end;
    int ended = platform::wait_for_any_child(
        std::span<platform::child_process>(pending.children.data(), pending.count), end);
    say("dovrin: some child finished\n");
    if (ended >= 0) {
      note_collected_mailer(pending.records[static_cast<std::size_t>(ended)], end);
      forget(pending, static_cast<std::size_t>(ended));
    } else {
      forget(pending, 0);  // the count must not stay at ten
    }
  }
}

}  // namespace dovrin
