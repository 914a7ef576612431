// Finding the mail-delivery program and starting it.
//
// The search runs along PATH only. The current directory is searched only
// where PATH names it (an empty element or "."), never on its own: when
// postmaster is told, we stand in the Errors directory, which may lie below
// a directory where anyone can plant a program of that name.
//
// First round: an entry named `name` in each directory; only when no
// directory has one, a second round for `name` + ".cmd", a command file run
// by the interpreter that COMSPEC names. The first entry found is taken
// even when it cannot be run: the start then fails, and no later directory
// is tried.
//
// Failure: -1, with no message (the callers have their own).
#pragma once

#include <cstddef>
#include <string>

namespace dovrin {

enum class program_kind { none, program, command_file };

struct program_choice {
  program_kind kind = program_kind::none;
  std::string path;
};

// `search_path` is PATH's value, or null when PATH is unset (the system's
// default path is searched then).
program_choice find_program(const char* name, const char* search_path);

// Finds `name` and starts it with the null-terminated `argv`, argv[0]
// included, without waiting. A command file gets COMSPEC as its program,
// then the command file's path, then argv[1] on, each its own argument, so
// no interpreter ever parses an address. Result: the child's process
// identifier, or -1.
long start_program(const char* name, const char* const* argv);

}  // namespace dovrin
