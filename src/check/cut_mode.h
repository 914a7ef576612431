// Cutting a batch: writes to standard output every byte of the input from
// record N's header line to its end, or record N alone (a saved batch's
// "Error:" line never among them), as dovrin reads them: carriage returns
// removed, nothing from a byte 26 on. The records before N are checked, since only a walk
// through them finds where record N begins; what follows is written
// whole, a fault in it included, and the fault is named.
//
// Owns: an output buffer while it runs.
// Failure: on standard error, with the status (report/exit_statuses.h): 1 when
// record N is not reached (nothing is written then) or the part written
// has a fault, 2 when reading or writing failed.
#pragma once

#include <cstddef>

namespace dovrin::check {

// `path` null: standard input.
int cut_from_record(const char* path, std::size_t first_record);

// Writes record `record` alone, its header line and its message, as a
// batch of one record: nothing when its header line has a fault or it is
// not reached; a message cut short is written as far as it goes, and said
// to be no whole record, since a pipe cannot be taken back (status 1).
int write_record(const char* path, std::size_t record);

}  // namespace dovrin::check
