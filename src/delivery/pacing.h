// The pause after every message handed to a mailer, and the cap of ten
// mailers outstanding.
//
// `pending_children` holds the mailers started for records and not yet
// collected, with the record each was started for; it belongs to the run
// and only this module changes it. After every return it holds at most 9.
// The mailer started for postmaster never passes through here.
//
// A mailer that has already failed by the end of its record's pause (a
// non-zero status, or ended by a signal) did not take its message: the
// pause reports it, and the record goes to the broken batch as if the
// write had failed. One that fails later can only be logged, when the
// ten-outstanding wait or the end of the batch collects it.
//
// Failure: none but that is reported; a pause that cannot lower the
// priority still takes its time, and a wait that fails still lets one
// mailer go, so the count cannot stay at ten.
#pragma once

#include <array>
#include <cstddef>

#include "platform/handle.h"

namespace dovrin {

constexpr std::size_t max_outstanding_mailers = 10;

// The pause is one second at our ordinary priority, then two seconds at the
// lowest class. The idle half is taken in steps of half a second, so that a
// thread at the lowest class, which may be kept off the processor for long
// stretches while others are busy, still looks again at the clock often
// and the pause does not stretch far past its two seconds once the machine
// is free.
constexpr unsigned pause_sleep_milliseconds = 1000;
constexpr unsigned idle_step_milliseconds = 500;
constexpr unsigned idle_steps = 4;

struct pending_children {
  std::array<platform::child_process, max_outstanding_mailers> children;
  std::array<std::size_t, max_outstanding_mailers> records{};  // 1 is the batch's first
  std::size_t count = 0;
};

// Takes the pause, then, when its body went in whole (`body_whole`), looks
// at `child` (started for record number `record`) without waiting: false,
// with the failure logged, when it has already failed. Otherwise keeps it
// among the outstanding ones, from the tenth on waits for one to end, and
// returns true. (A mailer whose body did not go in whole has failed its
// record already and was killed.)
bool pace_after_delivery(pending_children& pending, platform::child_process child,
                         std::size_t record, bool body_whole);

// At the end of the batch: collects, without waiting, every outstanding
// mailer that has ended, and logs those that failed; the others go on
// after us.
void collect_ended_mailers(pending_children& pending);

}  // namespace dovrin
