#include "bench_platform.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace dovrin::bench {

namespace {

struct served_input {
  const char* data = nullptr;
  std::size_t size = 0;
  std::size_t next = 0;
  std::size_t chunk = 0;
};

served_input served;

}  // namespace

void serve_standard_input(const char* data, std::size_t size, std::size_t chunk) {
  served = served_input{data, size, 0, chunk};
}

}  // namespace dovrin::bench

namespace dovrin::platform {

using bench::served;

void close_handle(int) {}
void prepare_process() {}
[[noreturn]] void end_process(int) { std::abort(); }
long process_id() { return 1; }
const char* environment_value(const char*) { return nullptr; }

// The copy a real read makes from the kernel's buffer into ours is part of
// what the input stream costs, so it is made here too.
long read_standard_input(char* buffer, std::size_t size) {
  std::size_t left = served.size - served.next;
  std::size_t n = size < left ? size : left;
  if (n > served.chunk) n = served.chunk;
  std::memcpy(buffer, served.data + served.next, n);
  served.next += n;
  return static_cast<long>(n);
}

void write_standard_error(const char*, std::size_t) {}
handle duplicate_handle(int) { return handle(); }
bool duplicate_onto(int, int) { return false; }
bool create_pipe(handle&, handle&, std::size_t) { return false; }
void set_no_inherit(int) {}
std::size_t write_all(int, const void*, std::size_t) { return 0; }
bool sync_handle(int) { return false; }
bool program_file_exists(const char*) { return false; }
const char* default_program_path() { return ""; }
long spawn_program(const char*, const char* const*) { return -1; }
void wait_for_any_child() {}
void sleep_milliseconds(unsigned) {}
void run_at_idle_priority(void (*work)(void*), void* context) { work(context); }
bool change_directory(const char*) { return false; }
bool make_private_directory(const char*) { return false; }
bool entry_exists(const char*) { return false; }
create_result create_private_file(const char*, handle&) { return create_result::failed; }
bool sync_current_directory() { return false; }
bool read_local_time(calendar_time&) { return false; }

}  // namespace dovrin::platform
