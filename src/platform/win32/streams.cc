// The standard streams and the operator's log on Win32: the standard
// handles, read and written as bytes, and the application event log.
#include "platform/streams.h"

#include <windows.h>

#include <cstdio>

#include "platform/win32/handles.h"

namespace dovrin::platform {

using win32::largest_transfer;

long read_standard_input(char* buffer, std::size_t size) {
  // Straight from the handle, untranslated: the C runtime's text mode would
  // drop carriage returns and stop at byte 26 by rules of its own.
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD want = size < largest_transfer ? static_cast<DWORD>(size) : largest_transfer;
  if (want == 0) return 0;
  for (;;) {
    DWORD got = 0;
    if (::ReadFile(input, buffer, want, &got, nullptr)) {
      // A writer's empty write shows on a Windows pipe as a read of
      // nothing while the pipe stays open; at its end the read fails
      // instead. A pipe that cannot be asked (wine's view of a Unix pipe)
      // reads nothing only at its end, where reading again would spin.
      if (got == 0 && ::GetFileType(input) == FILE_TYPE_PIPE &&
          ::PeekNamedPipe(input, nullptr, 0, nullptr, nullptr, nullptr)) {
        continue;
      }
      return static_cast<long>(got);
    }
    DWORD failure = ::GetLastError();
    if (failure == ERROR_BROKEN_PIPE || failure == ERROR_HANDLE_EOF) return 0;
    return -1;
  }
}

void write_standard_error(const char* text, std::size_t size) {
  // Standard error is text on this system: each line ends in CR LF.
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  char out[512];
  std::size_t used = 0;
  auto flush = [&] {
    std::size_t done = 0;
    while (done < used) {
      DWORD wrote = 0;
      if (!::WriteFile(error, out + done, static_cast<DWORD>(used - done), &wrote, nullptr) ||
          wrote == 0) {
        break;
      }
      done += wrote;
    }
    used = 0;
  };
  for (std::size_t i = 0; i < size; ++i) {
    if (used + 2 > sizeof out) flush();
    if (text[i] == '\n') out[used++] = '\r';
    out[used++] = text[i];
  }
  flush();
}

std::size_t write_standard_output(const char* data, std::size_t size) {
  // As bytes: a batch cut from a file goes out exactly as it was read.
  HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  std::size_t done = 0;
  while (done < size) {
    std::size_t left = size - done;
    DWORD piece = left < largest_transfer ? static_cast<DWORD>(left) : largest_transfer;
    DWORD wrote = 0;
    if (!::WriteFile(output, data + done, piece, &wrote, nullptr) || wrote == 0) break;
    done += wrote;
  }
  return done;
}

void log_for_operator(log_level level, const char* line) {
  // The application event log, under the source "dovrin". Where the
  // service is not running, or the source cannot be registered, the line is
  // dropped.
  static HANDLE source = ::RegisterEventSourceA(nullptr, "dovrin");
  if (source == nullptr) return;
  // Room for the longest line the report forms, so the event holds it as
  // the system log would, cut only where the report cut it.
  char text[sizeof "dovrin[4294967295]: " + log_line_capacity];
  std::snprintf(text, sizeof text, "dovrin[%lu]: %s", ::GetCurrentProcessId(), line);
  const char* strings[] = {text};
  ::ReportEventA(source,
                 level == log_level::warning ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE, 0,
                 0, nullptr, 1, 0, strings, nullptr);
}

}  // namespace dovrin::platform
