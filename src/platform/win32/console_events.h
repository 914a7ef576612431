// What the Win32 layer's files share about end requests: the console
// control handler itself, and the watch it keeps on a mailer being fed
// while a request is held. Not for use above the layer, but for a test
// that calls the handler as the system would, from a thread of its own.
//
// The handler runs on a thread the system starts for each event. While a
// body goes into a mailer, it holds the request and watches the feeding:
// the main thread counts each piece a mailer takes, and once it has taken
// nothing for the grace the feeder gave, the handler's thread kills every
// unfinished mailer's job and cancels the main thread's blocked write, so
// the writer finds the mailer stalled and ends the run.
//
// Owns: the watch's counters, and a handle on the main thread, taken by
// prepare_process. Failure: none is reported.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace dovrin::platform::win32 {

// The console control handler (SetConsoleCtrlHandler's routine).
BOOL WINAPI console_event(DWORD event);

struct feed_watch {
  std::atomic<std::uint64_t> taken{0};  // every byte any mailer took
  std::atomic<unsigned> grace_milliseconds{0};
  std::atomic<bool> stalled{false};  // the watch gave the mailer up
};

feed_watch& current_feed();

// Called once by prepare_process, on the main thread.
void note_main_thread();

}  // namespace dovrin::platform::win32
