// Saving what of a failed batch was not handed over, then telling
// postmaster.
//
// Nothing more is delivered once a record fails. First every outstanding
// mailer is waited for, so that each record still held is known to be
// handed over or not (delivery/pacing.h). The file, new in the Errors
// directory below the base directory, then holds "Error: " + reason + line
// feed, and after it, in the order of the batch, every record whose mailer
// did not end with status 0 (its header line + line feed, its body), then
// the failed record's header line + line feed and the body bytes already
// read, and every byte the input stream still yields. After its first line
// it is therefore still a batch, from the first record not handed over on;
// records between that ended well are left out. When an earlier record's
// mailer failed, the reason is "Can't send", since that record is the
// file's first. The file is created readable by its owner alone and never
// over anything that exists, and it is on stable storage, with the
// directory entry that names it, before anyone is told it is kept.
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
// Every entry point ends the process (through `notify_postmaster`, or with
// status 44 and "Can't save broken batch!" when no file can be created);
// none returns. An end request before the file is flushed and closed
// removes it. Nothing of the failed records is released: the process ends.
#pragma once

#include <cstddef>
#include <string_view>

#include "delivery/pacing.h"
#include "intake/input_stream.h"

namespace dovrin {

// The start of a saved file's first line, before its reason.
inline constexpr std::string_view saved_reason_prefix = "Error: ";

// The directory below the base directory that holds the saved files.
inline constexpr const char* saved_directory_name = "Errors";
// The reason for a record that its mailer did not take: it could not be
// started, its body did not go in whole, or it ended failing.
inline constexpr const char* cannot_send_reason = "Can't send";

constexpr std::size_t copy_buffer_size = 16384;
constexpr std::size_t name_candidates = 27;
// "ErXXXXXX" names are eight characters.
constexpr std::size_t saved_name_size = 9;

// DOVRIN, else TMP, else TEMP, else "/"; a variable set to the empty text
// counts as set.
const char* base_directory();

// The `index`-th candidate name (0 to 26) for a process identifier.
void form_candidate_name(long process_id, std::size_t index, char (&name)[saved_name_size]);

// The record `pending` names as next failed for its header line: the
// reason is "Header line corrupted (" + message + ")", and its body, not
// read yet, is the start of the rest. Saves and ends.
[[noreturn]] void header_error(input_stream& in, pending_children& pending, const char* message,
                               std::string_view header_line);

// The record `pending` names as next failed for `reason`, with `count`
// bytes of its body read into `data`. Saves and ends.
[[noreturn]] void save_broken_batch(input_stream& in, pending_children& pending, const char* reason,
                                    std::string_view header_line, const char* data,
                                    std::size_t count);

// An earlier record's mailer was collected failing: the file begins with
// that record, and the input's unread rest follows the records not handed
// over. Saves and ends.
[[noreturn]] void save_records_not_handed_over(input_stream& in, pending_children& pending);

}  // namespace dovrin
