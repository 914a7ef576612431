// The argument vector of one mailer: "rmail", the addresses in order, then
// null, as the program start takes it.
//
// Owns: every address in it. Entry 0 is the constant "rmail"; entries 1 up
// to the null one are copies that belong to the vector alone, obtained with
// new[], and released when it is cleared or destroyed. Nothing in it is
// borrowed, so no entry can outlive the text it came from and none is
// released twice.
// Failure: the additions return false, with the vector as it was, when no
// memory or no room is left; nothing is thrown.
#pragma once

#include <cstddef>
#include <string_view>

namespace dovrin {

// "rmail", at most 96 addresses, the one past the limit that the address
// split stores before it refuses the line, and the null end, with room to
// spare.
constexpr std::size_t mailer_argv_room = 100;

struct mailer_argv {
  // Read by the program start; written only through the procedures below.
  const char* entry[mailer_argv_room] = {"rmail"};

  mailer_argv() = default;
  mailer_argv(const mailer_argv&) = delete;
  mailer_argv& operator=(const mailer_argv&) = delete;
  ~mailer_argv();
};

// Makes `copy`, a NUL-terminated text obtained with new[], the next
// address; the vector owns it from here on, even when there is no room
// (it is released at once then, and the result is false).
bool adopt_address(mailer_argv& argv, char* copy);

// Appends a copy of `address`. False when no memory or no room is left.
bool add_address(mailer_argv& argv, std::string_view address);

// Releases every address, leaving "rmail" alone.
void clear_addresses(mailer_argv& argv);

}  // namespace dovrin
