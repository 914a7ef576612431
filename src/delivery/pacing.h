// The pause after every message handed to a mailer, and the cap of ten
// mailers outstanding.
//
// `pending_children` counts mailers started for records and not yet
// collected; it belongs to the run and only this module changes it. After
// every return it is at most 9. The mailer started for postmaster never
// passes through here.
//
// Failure: none is reported; a pause that cannot lower the priority still
// takes its time.
#pragma once

namespace dovrin {

constexpr int max_outstanding_mailers = 10;

void pace_after_delivery(int& pending_children);

}  // namespace dovrin
