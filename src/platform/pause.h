// The two operations of the pause after each message. The installed
// program links the real ones (pause.cc of its layer); builds for tests
// and benchmarks link pause_instant.cc, in which no time passes and `work`
// runs on the caller.
//
// Owns nothing. Failure: none is reported; a pause that cannot lower the
// priority still takes its time.
#pragma once

namespace dovrin::platform {

// Suspends the caller for the whole time, signals or not.
void sleep_milliseconds(unsigned milliseconds);

// Runs `work(context)` at the lowest scheduling class the system offers and
// returns when it has finished. The caller and every program it starts later
// keep their ordinary priority, also for an unprivileged user who could not
// climb back from the lowest class. When the lowest class cannot be had,
// `work` still runs, at ordinary priority.
void run_at_idle_priority(void (*work)(void*), void* context);

}  // namespace dovrin::platform
