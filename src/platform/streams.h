// The standard streams and the operator's log.
//
// Owns: nothing; the standard streams are the process's own and stay open
// for its whole life.
// Failure: a read reports -1, a write to standard output a short count;
// what cannot be written to standard error or to the log is lost, and
// nothing else changes.
#pragma once

#include <cstddef>

namespace dovrin::platform {

// Reads what standard input has, up to `size` bytes, untranslated. Result:
// the count (>0), 0 at the end of the input, -1 when reading failed.
long read_standard_input(char* buffer, std::size_t size);

// Unbuffered: the bytes reach standard error before this returns, each line
// feed in the platform's text form.
void write_standard_error(const char* text, std::size_t size);

// Writes all `size` bytes to standard output as they are, with no text
// translation, waiting while a pipe is full. Result: the count that went
// in; less only when standard output refused more (a reader that has
// gone, a full disk).
std::size_t write_standard_output(const char* data, std::size_t size);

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
