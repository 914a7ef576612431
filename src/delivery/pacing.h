// The pause after every message handed to a mailer, and the cap of ten
// mailers outstanding.
//
// `pending_children` holds the mailers started for records and not yet
// collected, with the record each was started for; it belongs to the run
// and only this module changes it. After every return it holds at most 9.
// The mailer started for postmaster never passes through here.
//
// Failure: none is reported; a pause that cannot lower the priority still
// takes its time, and a wait that fails still lets one mailer go, so the
// count cannot stay at ten.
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

// Takes the pause, then keeps `child` (started for record number `record`)
// among the outstanding ones, and from the tenth on waits for one to end.
void pace_after_delivery(pending_children& pending, platform::child_process child,
                         std::size_t record);

}  // namespace dovrin
