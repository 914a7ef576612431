/*
 * Answers the platform interface from memory: a read of standard input is a bounded memcpy out of
 * one lent buffer, and the other calls do nothing, abort or return a fixed answer.
 * serve_standard_input and read_standard_input meet in one shared record, which the first replaces
 * and the second advances. A benchmark must therefore lend its buffer before each pass, since a
 * drained source goes on yielding 0. The record has no lock, so lending and reading must not
 * overlap across threads.
 */
#include "bench_platform.h"

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/pause.h"
#include "platform/process.h"
#include "platform/programs.h"
#include "platform/queue_files.h"
#include "platform/streams.h"

namespace dovrin::bench {

namespace {

// `next` counts the bytes already handed out and stays at or below `size`; `data` is borrowed.
struct served_input {
  const char* data = nullptr;
  std::size_t size = 0;
  std::size_t next = 0;
  std::size_t chunk = 0;
};

served_input served;

}  // namespace

void serve_standard_input(const char* data, std::size_t size, std::size_t chunk) {
  // Replacing the whole record also rewinds `next`, so a source left half read does not leak into
  // the next pass. A chunk of 0 would make each read return 0, which looks like the end of the
  // input.
  served = served_input{data, size, 0, chunk};
}

}  // namespace dovrin::bench

namespace dovrin::platform {

using bench::served;

// No stub ever hands out a valid handle or child, so there is nothing to
// close or let go.
void close_native(native_value) {}
void release_process(native_value) {}

void prepare_process() {}
// The status is dropped; abort does not return, as [[noreturn]] requires.
[[noreturn]] void end_process(int) { std::abort(); }
long process_id() { return 1; }
const char* environment_value(const char*) { return nullptr; }
bool set_environment_value(const char*, const char*) { return false; }
// Not 0, the superuser's id on Unix, which agrees with running_as_administrator below.
unsigned long effective_user() { return 1; }
bool running_as_administrator() { return false; }
bool user_name(unsigned long, std::string&) { return false; }

void mark_input_complete(const child_process&) {}
void keep_saved_file() {}
void end_if_requested() {}
void set_end_request_report(const char*, const char*) {}
bool end_request_held() { return false; }

// The copy a real read makes from the kernel's buffer into ours is part of
// what the input stream costs, so it is made here too.
long read_standard_input(char* buffer, std::size_t size) {
  // Cannot wrap below zero, because `next` grows only by amounts capped at what is left.
  std::size_t left = served.size - served.next;
  std::size_t n = size < left ? size : left;
  // With 100000 bytes served in chunks of 65536, reads asking for 80000 return 65536, then 34464,
  // then 0.
  if (n > served.chunk) n = served.chunk;
  std::memcpy(buffer, served.data + served.next, n);
  served.next += n;
  return static_cast<long>(n);
}

void write_standard_error(const char*, std::size_t) {}
std::size_t write_standard_output(const char*, std::size_t) { return 0; }
void log_for_operator(log_level, const char*) {}

bool create_pipe(pipe_ends&, std::size_t) { return false; }
std::size_t write_all(const handle&, const void*, std::size_t) { return 0; }
feed_result feed_mailer(const handle&, const void*, std::size_t, unsigned) { return {}; }
// The out parameter is left untouched, so it holds nothing new after false.
bool wait_for_child_end(const child_process&, unsigned, child_end&) { return false; }
bool sync_file(const handle&) { return false; }

search_rules program_search_rules() { return search_rules{':', ""}; }
const char* default_program_path() { return nullptr; }
bool full_path(std::string_view, std::string_view, std::string&) { return false; }
bool program_file_exists(const char*) { return false; }
child_process start_program(const char*, const char* const*, handle, const handle*) {
  return child_process();
}
child_process start_command_file(const char*, const char*, const char* const*, handle) {
  return child_process();
}
int wait_for_any_child(std::span<child_process>, child_end&, wait_mode) { return -1; }
bool child_has_ended(const child_process&, child_end&) { return false; }
void kill_mailer(const child_process&) {}

bool enter_trusted_directory(const char*) { return false; }
bool enter_private_directory(const char*) { return false; }
trust current_directory_trust() { return trust::not_trusted; }
bool current_directory(std::string&) { return false; }
bool make_private_directory(const char*) { return false; }
bool entry_exists(const char*) { return false; }
create_result create_private_file(const char*, handle&) { return create_result::failed; }
bool sync_current_directory() { return false; }
bool open_for_reading(const char*, bool, handle&, open_refusal* why) {
  // `why` is optional; a caller that passes null learns only that the open failed.
  if (why != nullptr) *why = open_refusal::other;
  return false;
}
// Here -1 keeps failure distinct from 0, which read_standard_input returns at the end.
long read_file_at(const handle&, std::uint64_t, char*, std::size_t) { return -1; }
long read_file(const handle&, char*, std::size_t) { return -1; }
bool look_up_entry(const char*, entry_facts&) { return false; }
bool list_directory(const char*, std::vector<std::string>&) { return false; }
bool delete_file(const char*) { return false; }

bool read_local_time(calendar_time&) { return false; }

create_result create_work_file(const char*, handle&) { return create_result::failed; }
bool open_lock_file(const char*, handle&) { return false; }
// Fails at once, whatever the unsigned argument holds, so no run blocks here.
lock_result lock_file(const handle&, unsigned) { return lock_result::failed; }
bool write_at(const handle&, std::uint64_t, const void*, std::size_t) { return false; }
long read_at(const handle&, std::uint64_t, char*, std::size_t) { return -1; }
bool seek_file(const handle&, std::uint64_t) { return false; }
create_result move_entry(const char*, const char*) { return create_result::failed; }
bool create_unnamed_file(const char*, handle&) { return false; }

}  // namespace dovrin::platform
