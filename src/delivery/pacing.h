// The pause after every message handed to a mailer, the cap of ten
// mailers outstanding, and the records kept until their mailers are seen
// to have taken them.
//
// A record is handed over when its mailer has ended with status 0, not
// when its body went into the pipe: a mailer that read the message and then
// failed (a full queue, a disk that filled) did not take it. So a record's
// header line and body are kept until its mailer's end is known. The look
// at the end of the record's pause sees that end without collecting it;
// usually the mailer has ended well by then and the record is released at
// once. Only a record whose mailer outlives its pause is held, one for each
// outstanding mailer and so at most ten, until the ten-outstanding wait,
// the end of the batch or a failure collects that mailer. A mailer
// collected failing leaves its record among the failed ones, in the order
// of the batch once every mailer is settled, for the broken batch.
//
// `pending_children` holds the mailers started for records and not yet
// collected, each with its record; it belongs to the run and only this
// module changes it. After every return of pace_after_delivery it holds at
// most 9. The mailer started for postmaster never passes through here.
//
// Failure: a mailer that failed (a non-zero status, or ended by a signal)
// is logged with its record; a pause that cannot lower the priority still
// takes its time, and a wait that fails still lets one mailer go, so the
// count cannot stay at ten: its record, whose fate is then unknown, counts
// as failed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/handle.h"

namespace dovrin {

constexpr std::size_t max_outstanding_mailers = 10;

// The pause is one second at our ordinary priority, then two seconds at the
// lowest class. Those two seconds are taken in steps of half a second, so
// that a thread at the lowest class, which may be kept off the processor
// for long stretches while others are busy, still looks again at the clock
// often and the pause does not stretch far past its two seconds once the
// machine is free.
constexpr unsigned pause_sleep_milliseconds = 1000;
constexpr unsigned idle_step_milliseconds = 500;
constexpr unsigned idle_steps = 4;
constexpr unsigned pause_milliseconds =
    pause_sleep_milliseconds + idle_steps * idle_step_milliseconds;

// One record, kept from when its body is read until its mailer is seen to
// have taken it.
struct kept_record {
  std::size_t number = 0;    // 1 for the batch's first
  std::uint64_t offset = 0;  // of its header line, in the batch as read (no carriage returns)
  // The body, a NUL that is never delivered, then the header line without
  // its line feed; null once the record is released.
  std::unique_ptr<char[]> bytes;
  std::size_t body_size = 0;
  std::size_t line_size = 0;

  bool held() const { return bytes != nullptr; }
  char* body() const { return bytes.get(); }
  std::string_view header_line() const { return {bytes.get() + body_size + 1, line_size}; }
};

// Obtains the memory of `record` for a body of `body_size` bytes, and
// copies `header_line` into it. False, with nothing obtained, when there is
// no memory for it.
bool make_room(kept_record& record, std::string_view header_line, std::size_t body_size);

struct pending_children {
  std::array<platform::child_process, max_outstanding_mailers> children;
  // Each child's record, held while its mailer's end is not known; its
  // number and offset stay once it is released.
  std::array<kept_record, max_outstanding_mailers> records;
  std::size_t count = 0;
  // Records whose mailers were collected failing; in the order of the
  // batch once settle_outstanding has returned.
  std::array<kept_record, max_outstanding_mailers> failed;
  std::size_t failed_count = 0;
  // The first record not yet taken in hand (the record loop's to set): its
  // number and where its header line begins.
  std::size_t next_number = 1;
  std::uint64_t next_offset = 0;
};

enum class hand_over {
  taken,           // the record was handed over, or is held until its mailer ends
  failed,          // this record was not handed over; it stays the caller's
  earlier_failed,  // an earlier record's mailer, collected by the wait, failed
};

// Takes the pause after `record`'s body went into `child`'s pipe, whole or
// not (`body_whole`), and keeps `child` among the outstanding ones. A body
// that did not go in whole has failed its record already (its mailer was
// killed): failed. Otherwise looks at `child` without waiting: failed, with
// the failure logged, when it has ended failing; `record` released when it
// has ended well, else held. Then, from the tenth outstanding on, waits for
// one to end and settles its record: earlier_failed when that one failed.
hand_over pace_after_delivery(pending_children& pending, platform::child_process child,
                              kept_record& record, bool body_whole);

// Waits for every outstanding mailer and settles its record: released when
// the mailer ended well, else logged and moved among the failed ones, which
// are then in the order of the batch. Used at the end of the batch and
// before a broken batch is saved; nothing more is delivered then. No
// message goes to standard error.
void settle_outstanding(pending_children& pending);

// The first record not known to be handed over: the lowest held or failed
// one, else the next one to be taken in hand.
void first_not_handed_over(const pending_children& pending, std::size_t& number,
                           std::uint64_t& offset);

// Tells the end requests what to log about the run as it stands (report.h),
// with `in_hand` the record whose body is going into its mailer, or 0.
void describe_progress(const pending_children& pending, std::size_t in_hand = 0);

}  // namespace dovrin
