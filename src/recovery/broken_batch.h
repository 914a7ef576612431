// Saving the unprocessed rest of a failed batch, then telling postmaster.
//
// The file, new in the Errors directory below the base directory, holds
// "Error: " + reason + line feed, the failed record's header line + line
// feed, the body bytes already read, and every byte the input stream still
// yields. It is created readable by its owner alone and never over anything
// that exists, and it is on stable storage, with the directory entry that
// names it, before anyone is told it is kept.
//
// Where it goes: the base directory is entered only when it is trusted (no
// one else can rename or remove what we put there), Errors is made or
// entered only inside a trusted directory, an Errors made by us is
// private, and an existing Errors is entered only when it is private too
// (ours or the administrator's, writable by nobody else, not a link). A
// step not taken leaves the file where the steps before it led; the
// directory it is finally created in must be trusted, or nothing is saved.
// What is there already is never changed.
//
// Both entry points end the process (through `notify_postmaster`, or with
// status 44 and "Can't save broken batch!" when no file can be created);
// neither returns. An end request before the file is flushed and closed
// removes it. Nothing of the failed record is released: the process ends.
#pragma once

#include <cstddef>
#include <string_view>

#include "intake/input_stream.h"

namespace dovrin {

// The start of a saved file's first line, before its reason.
inline constexpr std::string_view saved_reason_prefix = "Error: ";

// The directory below the base directory that holds the saved files.
inline constexpr const char* saved_directory_name = "Errors";

constexpr std::size_t copy_buffer_size = 16384;
constexpr std::size_t name_candidates = 27;
// "ErXXXXXX" names are eight characters.
constexpr std::size_t saved_name_size = 9;

// DOVRIN, else TMP, else TEMP, else "/"; a variable set to the empty text
// counts as set.
const char* base_directory();

// The `index`-th candidate name (0 to 26) for a process identifier.
void form_candidate_name(long process_id, std::size_t index, char (&name)[saved_name_size]);

[[noreturn]] void header_error(input_stream& in, const char* message, std::string_view header_line);

[[noreturn]] void save_broken_batch(input_stream& in, const char* reason,
                                    std::string_view header_line, const char* data,
                                    std::size_t count);

}  // namespace dovrin
