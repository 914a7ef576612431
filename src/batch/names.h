// The names dovrin-batch takes from outside and the names it gives its
// queue files: a neighbour's UUCP name, which becomes a directory name; a
// destination address, which becomes a word of a header line and then an
// argument of the receiver's rmail; and the queued record's file name,
// which orders the queue.
//
// Owns nothing. Failure: the judging functions give the reason a name is
// refused, for the one line the MTA bounces a message with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dovrin::batch {

// Long enough for any UUCP name in use, short enough for a file name.
constexpr std::size_t longest_system_name = 64;

// Null when `name` is a plain UUCP system name: letters, digits, '-', '_'
// and '.', not beginning with '.' or '-'; else why not.
const char* system_name_fault(std::string_view name);

// Null when `address` can stand in a header line as one address that the
// receiver passes on as it is; else why not.
const char* address_fault(std::string_view address);

// A queued record's name: "q" and its number in twenty digits, so that
// the names sort in the order the records were queued.
std::string queued_name(std::uint64_t number);
bool is_queued_name(std::string_view name);

}  // namespace dovrin::batch
