// Where a neighbour's queue is and how it is entered: the spool found as
// dovrin-check finds it (DOVRIN, else the defaults file), its out
// directory, and in it one directory per neighbour:
//
//   out/NEIGHBOUR/q<20 digits>   a queued record: a one-record batch
//   out/NEIGHBOUR/tmp/           records being written, under names of
//                                their own, each locked by its writer
//   out/NEIGHBOUR/sending/       records a flush has claimed for a batch
//   out/NEIGHBOUR/lock           the queue lock, held a moment to name a
//                                record; it holds the last number given
//   out/NEIGHBOUR/flush-lock     held by the one flush at work on it
//
// The spool is trusted as dovrin trusts it (it and every directory above
// it writable by nobody but its owner, ourselves or the administrator);
// out and everything below it must be ours and nobody else's, since what
// lies there goes to a neighbour in our name.
//
// Owns nothing; the current directory moves into the queue entered.
// Failure: false with the reason, and whether it can pass by itself
// later (nothing a message could mend).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"

namespace dovrin::batch {

inline constexpr const char* tmp_directory = "tmp";
inline constexpr const char* sending_directory = "sending";
inline constexpr const char* queue_lock_name = "lock";
inline constexpr const char* flush_lock_name = "flush-lock";

// How long a queueing waits for the queue lock before it gives up (and
// the MTA tries again later). The lock is held for a few renames.
constexpr unsigned queue_lock_wait_milliseconds = 30'000;

// Finds the spool and enters its out directory; `out` becomes its
// absolute name.
bool enter_outgoing(const char* defaults_file, std::string& out, std::string& why);

// Enters `out`/`neighbour` (made when `make` and it is missing) and makes
// sure its tmp and sending directories are there and ours.
bool enter_neighbour(const std::string& out, std::string_view neighbour, bool make,
                     std::string& why);

// The neighbours with a queue below `out`, sorted.
bool queued_neighbours(const std::string& out, std::vector<std::string>& names, std::string& why);

// Opens and takes the lock `name` of the queue we stand in, waiting at
// most `wait_milliseconds`. False with the reason; `busy` tells a lock
// still held by another.
bool take_lock(const char* name, unsigned wait_milliseconds, platform::handle& lock, bool& busy,
               std::string& why);

}  // namespace dovrin::batch
