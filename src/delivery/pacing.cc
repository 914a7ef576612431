#include "delivery/pacing.h"

#include <algorithm>
#include <cstring>
#include <new>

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
    pending.records[i] = std::move(pending.records[i + 1]);
  }
  --pending.count;
  pending.children[pending.count].reset();
  pending.records[pending.count] = kept_record{};
}

void handed_over(const kept_record& record) {
  ++tally().records_handed_over;
  tally().bytes_handed_over += record.body_size;
}

// The mailer at `index` has been collected, ending as `end` says: its
// record, if it was still held, is handed over or failed. True when it
// failed.
bool settle(pending_children& pending, std::size_t index, const platform::child_end& end) {
  kept_record& record = pending.records[index];
  bool failed = false;
  if (record.held()) {
    if (mailer_succeeded(end)) {
      handed_over(record);
      record.bytes.reset();
    } else {
      note_failed_mailer(record.number, end);
      pending.failed[pending.failed_count++] = std::move(record);
      failed = true;
    }
  }
  forget(pending, index);
  return failed;
}

// Collects one outstanding mailer, waiting for it; true when the record it
// settled failed.
bool collect_one(pending_children& pending) {
  platform::child_end end;
  const int ended = platform::wait_for_any_child(
      std::span<platform::child_process>(pending.children.data(), pending.count), end);
  // A wait that fails must still let one go, or the count would stay; the
  // oldest goes, and its record, whose fate is unknown, is not handed over.
  return ended >= 0 ? settle(pending, static_cast<std::size_t>(ended), end)
                    : settle(pending, 0, platform::child_end{});
}

}  // namespace

bool make_room(kept_record& record, std::string_view header_line, std::size_t body_size) {
  record.bytes.reset(new (std::nothrow) char[body_size + 1 + header_line.size()]);
  if (!record.bytes) return false;
  record.body_size = body_size;
  record.line_size = header_line.size();
  record.bytes[body_size] = '\0';
  std::memcpy(record.bytes.get() + body_size + 1, header_line.data(), header_line.size());
  return true;
}

hand_over pace_after_delivery(pending_children& pending, platform::child_process child,
                              kept_record& record, bool body_whole) {
  say("dovrin: Sleeping\n");
  platform::sleep_milliseconds(pause_sleep_milliseconds);
  say("dovrin: Idle\n");
  platform::run_at_idle_priority(idle_sleeps, nullptr);
  say("dovrin: Regular priority\n");
  kept_record& slot = pending.records[pending.count];
  if (!body_whole) {
    // Its record fails now and nothing more is delivered: the mailer is
    // kept only to be collected.
    pending.children[pending.count] = std::move(child);
    slot.number = record.number;
    slot.offset = record.offset;
    ++pending.count;
    return hand_over::failed;
  }
  // A mailer that gave up at once (a broken configuration, a full queue)
  // may have ended before it read anything, and a body that fits in the
  // pipe went in all the same: only its end tells that the message is
  // not with it.
  platform::child_end end;
  if (platform::child_has_ended(child, end)) {
    if (!mailer_succeeded(end)) {
      note_failed_mailer(record.number, end);
      return hand_over::failed;
    }
    handed_over(record);
    record.bytes.reset();
    slot.number = record.number;
    slot.offset = record.offset;
  } else {
    slot = std::move(record);
  }
  pending.children[pending.count] = std::move(child);
  ++pending.count;
  bool earlier_failed = false;
  if (pending.count >= max_outstanding_mailers) {
    say("dovrin: waiting for some child to end\n");
    earlier_failed = collect_one(pending);
    say("dovrin: some child finished\n");
  }
  return earlier_failed ? hand_over::earlier_failed : hand_over::taken;
}

void settle_outstanding(pending_children& pending) {
  while (pending.count > 0) {
    collect_one(pending);
    describe_progress(pending);
  }
  std::sort(pending.failed.begin(), pending.failed.begin() + pending.failed_count,
            [](const kept_record& a, const kept_record& b) { return a.number < b.number; });
}

void first_not_handed_over(const pending_children& pending, std::size_t& number,
                           std::uint64_t& offset) {
  number = pending.next_number;
  offset = pending.next_offset;
  auto lower = [&](const kept_record& record) {
    if (record.number < number) {
      number = record.number;
      offset = record.offset;
    }
  };
  for (std::size_t i = 0; i < pending.count; ++i) {
    if (pending.records[i].held()) lower(pending.records[i]);
  }
  for (std::size_t i = 0; i < pending.failed_count; ++i) lower(pending.failed[i]);
}

void describe_progress(const pending_children& pending, std::size_t in_hand) {
  std::size_t number = 0;
  std::uint64_t offset = 0;
  first_not_handed_over(pending, number, offset);
  describe_run(in_hand, number, offset);
}

}  // namespace dovrin
