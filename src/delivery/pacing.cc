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

bool pace_after_delivery(pending_children& pending, platform::child_process child,
                         std::size_t record, bool body_whole) {
  say("dovrin: Sleeping\n");
  platform::sleep_milliseconds(pause_sleep_milliseconds);
  say("dovrin: Idle\n");
  platform::run_at_idle_priority(idle_sleeps, nullptr);
  say("dovrin: Regular priority\n");
  // A mailer that gave up at once (a broken configuration, a full queue)
  // may have ended before it read anything, and a body that fits in the
  // pipe went in all the same: only its end tells that the message is
  // not with it.
  platform::child_end end;
  if (body_whole && platform::child_has_ended(child, end) && !mailer_succeeded(end)) {
    note_failed_mailer(record, end);
    return false;
  }
  pending.children[pending.count] = std::move(child);
  pending.records[pending.count] = record;
  ++pending.count;
  if (pending.count >= max_outstanding_mailers) {
    say("dovrin: waiting for some child to end\n");
    int ended = platform::wait_for_any_child(
        std::span<platform::child_process>(pending.children.data(), pending.count), end);
    say("dovrin: some child finished\n");
    if (ended >= 0) {
      const std::size_t index = static_cast<std::size_t>(ended);
      if (!mailer_succeeded(end)) note_failed_mailer(pending.records[index], end);
      forget(pending, index);
    } else {
      forget(pending, 0);  // the count must not stay at ten
    }
  }
  return true;
}

void collect_ended_mailers(pending_children& pending) {
  for (;;) {
    platform::child_end end;
    int ended = platform::wait_for_any_child(
        std::span<platform::child_process>(pending.children.data(), pending.count), end,
        platform::wait_mode::no_block);
    if (ended < 0) return;
    const std::size_t index = static_cast<std::size_t>(ended);
    if (!mailer_succeeded(end)) note_failed_mailer(pending.records[index], end);
    forget(pending, index);
  }
}

}  // namespace dovrin
