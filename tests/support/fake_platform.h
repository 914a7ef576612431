// An in-memory platform for unit tests and fuzzing: every operation of
// platform/platform.h, carried out on plain data that a test sets up before
// the run and inspects after it.
//
// Owns: one process-wide `world` (standard input, environment, descriptor
// table, pipes, children, file store, clock, records). `reset` starts it
// afresh; every test calls it first. The logic's handles close the fake's
// descriptors; the fake never closes one behind the logic's back.
//
// Failure: the platform operations fail only where a test asked for it, in
// the way the real system reports it (false, -1, a short count).
// `end_process` throws `process_ended`, so the [[noreturn]] holds and a test
// can catch the end. Anything the logic does that would hang or corrupt a
// real run (a write into a full pipe that nobody reads, a wait for a child
// that never ends, a double close, reading standard input while it is a
// pipe) is never thrown, since it may happen inside a destructor: it is
// noted in `world::problems`, which every test expects empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace dovrin::fake {

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

// Thrown by end_process.
struct process_ended {
  int status;
};

enum class object_kind {
  batch,
  null_device,
  standard_output,
  standard_error,
  pipe_read,
  pipe_write,
  file
};

struct descriptor {
  int fd = -1;
  object_kind kind = object_kind::null_device;
  int object = -1;  // pipe number, or file id
  bool close_on_exec = false;
};

// How a started child treats its standard input.
struct child_behaviour {
  std::size_t read_limit = unlimited;  // reads this many bytes, then exits
  bool never_ends = false;             // reads all, but does not exit at the end of input
};

struct child_record {
  long pid = -1;
  std::string path;                       // as given to spawn_program
  std::vector<std::string> argv;          // argv[0] included, without the null end
  std::string directory;                  // the current directory at the start
  int stdin_pipe = -1;                    // the pipe whose read end was descriptor 0, or -1
  std::vector<descriptor> open_at_spawn;  // the whole table at the start
  std::vector<descriptor> inherited;      // the descriptors the child got
  bool started_at_idle = false;
  child_behaviour behaviour;
  std::string received;      // the bytes the child read
  std::size_t accepted = 0;  // the bytes that went into its pipe
  bool saw_end_of_input = false;
  bool ended = false;
  bool collected = false;
};

struct pipe_state {
  std::size_t capacity = 0;
  std::size_t buffered = 0;  // in the pipe, not read by anyone
  int reader_child = -1;     // index into world::children
};

struct file_node {
  int id = -1;
  std::string bytes;
  unsigned mode = 0;
  int open_descriptors = 0;
  std::optional<std::size_t> size_at_sync;  // size when last flushed to storage
  bool written_after_sync = false;
};

struct sleep_record {
  unsigned milliseconds;
  bool at_idle;
};

struct world {
  // --- Set by the test --------------------------------------------------
  std::string input;
  std::vector<std::size_t> chunk_sizes;  // cycled; empty means each read gets what it asks
  std::uint32_t random_chunk_seed = 0;   // non-zero: random chunks of 1 to random_chunk_max
  std::size_t random_chunk_max = 1;
  std::optional<std::size_t> input_fails_after;  // reads fail once this many bytes went out

  std::vector<std::pair<std::string, std::string>> environment;
  long pid = 116;

  std::map<std::string, bool> programs;  // absolute path -> can be run
  std::string default_path = "/usr/local/bin:/usr/bin:/bin";
  std::vector<child_behaviour> behaviours;  // by spawn order; later spawns take all
  std::set<std::size_t> spawn_fails_at;     // spawn attempt numbers (from 0) that fail

  bool duplicate_fails = false;
  std::set<std::size_t> duplicate_onto_fails_at;  // call numbers (from 0)
  bool pipe_fails = false;

  std::set<std::string> directories{"/", "/tmp", "/var", "/var/spool", "/var/spool/uucp"};
  std::set<std::string> foreign_entries;   // absolute paths of other kinds (links, devices)
  std::set<std::string> unenterable;       // directories chdir refuses
  std::set<std::string> read_only;         // directories nothing can be made in
  std::set<std::string> appear_on_create;  // absolute paths that turn up just before creation
  std::string current_directory = "/var/spool/uucp";
  bool create_fails = false;
  std::optional<std::size_t> disk_space;  // bytes all files may hold together
  bool sync_fails = false;
  bool directory_sync_fails = false;
  bool idle_unavailable = false;

  std::optional<platform::calendar_time> clock = platform::calendar_time{1996, 3, 5, 14, 7, 9, 2};

  // Called at every successful start, after the child is recorded.
  std::function<void(const child_record&)> on_spawn;

  // --- Recorded by the fake ---------------------------------------------
  std::string standard_error;
  std::string standard_output;
  std::vector<std::string> events;  // the order of everything that matters
  std::vector<std::string> problems;
  std::size_t input_delivered = 0;
  std::vector<std::pair<std::size_t, long>> reads;  // (asked, result)
  std::vector<std::string> program_queries;
  std::size_t spawn_attempts = 0;
  std::size_t duplicate_onto_calls = 0;
  std::vector<child_record> children;
  std::vector<pipe_state> pipes;
  std::map<std::string, file_node> files;           // absolute path -> file
  std::map<std::string, unsigned> directory_modes;  // made by the logic
  std::vector<std::string> created_files;           // in order of creation
  std::vector<sleep_record> sleeps;
  int idle_runs = 0;
  bool at_idle = false;
  int waits = 0;
  int prepare_calls = 0;
  std::optional<int> exit_status;

  // --- Internal ----------------------------------------------------------
  std::map<int, descriptor> table;
  std::size_t chunk_left = 0;
  std::size_t chunk_index = 0;
  std::uint32_t random_state = 0;
  long next_pid = 1000;
  int next_file_id = 0;
};

// The one world the platform functions act on.
world& state();

// Starts every test from nothing: fds 0 (the batch), 1 and 2 open, no
// children, no files, the defaults above.
void reset();

// Absolute, with "." and ".." resolved, against the current directory.
std::string absolute_path(const std::string& path);

// The descriptors now open, in order of their numbers.
std::vector<descriptor> open_descriptors();

// For tests of the start-up: closes a descriptor as the caller of dovrin
// might have left it.
void close_before_start(int fd);

// The files under `directory` (absolute), name -> bytes.
std::map<std::string, std::string> files_in(const std::string& directory);

// The stderr lines of the pacing and hand-off in order, one string each.
std::vector<std::string> standard_error_lines();

}  // namespace dovrin::fake
