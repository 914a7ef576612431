// The standard streams and the operator's log.
//
// Owns: nothing; standard input and standard error are the process's own
// and stay open for its whole life.
// Failure: a read reports -1; what cannot be written to standard error or
// to the log is lost, and nothing else changes.
#pragma once

#include <cstddef>

namespace dovrin::platform {

// Reads what standard input has, up to `size` bytes, untranslated. Result:
// the count (>0), 0 at the end of the input, -1 when reading failed.
long read_standard_input(char* buffer, std::size_t size);

// Unbuffered: the bytes reach standard error before this returns, each line
// feed in the platform's text form.
void write_standard_error(const char* text, std::size_t size);

enum class log_level { info, warning };

// The longest line the log is handed, without its NUL: what a system log
// takes whole. A layer that adds a prefix of its own makes room for this
// many bytes after it.
constexpr std::size_t log_line_capacity = 8191;

// Hands one line (no line feed, at most log_line_capacity bytes) to the
// system's log for the operator: the mail facility, tagged "dovrin" and
// the process id. Where no log listens the line is dropped and nothing
// else changes.
void log_for_operator(log_level level, const char* line);

}  // namespace dovrin::platform
