// Finding the mail-delivery program and starting it.
//
// The search runs along PATH only, in the order and with the separator and
// program suffix of the system (':' and "" on POSIX, ';' and ".exe" on
// Win32). A relative element (empty, "." or any other) is taken from the
// directory dovrin started in, through the descriptor the layer holds on it
// since the start, so renaming or replacing that directory changes nothing;
// where the system can start a program only by its name (Win32), a relative
// element is not searched at all. The current directory is never searched:
// when postmaster is told, we stand in the Errors directory, which may lie
// below a directory where anyone can plant a program of that name.
//
// First round: an entry named `name` (+ the suffix) in each directory; only
// when no directory has one, a second round for `name` + ".cmd", a command
// file run by the interpreter that COMSPEC names. The first entry found is
// taken even when it cannot be run: the start then fails, and no later
// directory is tried. The taken entry is named as full_path names it
// (platform/files.h).
//
// Owns: nothing; the pipe end handed to `start_program` is the child's or
// closed, whatever happens.
// Failure: an invalid child, with no message (the callers have their own).
#pragma once

#include <string>

#include "platform/handle.h"

namespace dovrin {

enum class program_kind { none, program, command_file };

struct program_choice {
  program_kind kind = program_kind::none;
  std::string path;
};

// `search_path` is PATH's value, or null when PATH is unset (the system's
// default path is searched then, where it has one).
program_choice find_program(const char* name, const char* search_path);

enum class named_program { found, no_full_name, not_found };

// A program a command line names (dovrin-batch's --uux, dovrin-check's
// --wrapper): a name with a '/' is that file, a relative one taken from
// the start directory as full_path leaves it, whatever directory the
// caller stands in when it starts it; a bare name is searched along PATH
// as above, for a program only, never in the current directory.
// `path` gets what start_program takes: `found`; else `no_full_name` (a
// relative name with no start directory to take it from) or `not_found`
// (nothing of that name along PATH).
named_program locate_named_program(const std::string& name, std::string& path);

// Finds `name` and starts it with the null-terminated `argv`, argv[0]
// included, without waiting, `input` as its standard input. A command file
// gets COMSPEC as its interpreter; COMSPEC unset or empty fails the start.
platform::child_process start_found_program(const char* name, const char* const* argv,
                                            platform::handle input);

}  // namespace dovrin
