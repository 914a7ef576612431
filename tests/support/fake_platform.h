// An in-memory platform for unit tests and fuzzing: every operation of
// the platform layer (src/platform/*.h), carried out on plain data that a test sets up before
// the run and inspects after it. It models what the logic deals with: the
// batch on standard input, pipes with their two ends, the children started
// on them, a tree of files and directories with owners and modes, the
// operator's log, the clock and the pause. It is no descriptor table: a
// child is handed exactly one pipe read end by construction, and tests
// assert what the mailer got (argv, bytes, end of input).
//
// Owns: one process-wide `world`. `reset` starts it afresh; every test
// calls it first. The logic's handles and children hold values the fake
// gave out; values are never reused, even across resets, so a stale one is
// seen as such.
//
// Failure: the platform operations fail only where a test asked for it, in
// the way the real system reports it (false, -1, a short count, an invalid
// object). `end_process` throws `process_ended`, so the [[noreturn]] holds
// and a test can catch the end; an end request (see `end_request_on`)
// throws it too. Anything the logic does that would hang or corrupt a real
// run (a write into a full pipe that nobody reads, a wait for children none
// of which can end, a double close, a handle or child used after it was let
// go) is never thrown, since it may happen inside a destructor: it is noted
// in `world::problems`, which every test expects empty.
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

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/pause.h"
#include "platform/process.h"
#include "platform/programs.h"
#include "platform/streams.h"

namespace dovrin::fake {

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

// Owners of files and directories. dovrin runs as `us` unless a test says
// otherwise.
using user_id = unsigned;
constexpr user_id root = 0;
constexpr user_id us = 1000;
constexpr user_id neighbour = 1001;

constexpr unsigned sticky_bit = 01000;

// Thrown by end_process, and when an end request arrives.
struct process_ended {
  int status;
  bool by_end_request = false;
};
constexpr int end_request_status = -15;  // no status of dovrin's own

// How a started child treats its standard input, and how it ends.
struct child_behaviour {
  std::size_t read_limit = unlimited;  // reads this many bytes, then exits
  bool never_ends = false;             // reads all, but does not exit at the end of input
  platform::child_end end{platform::child_end::kind::exited, 0};  // reported when collected
  // Its pipe refuses every byte past this many with the child still
  // reading: a write error (EIO, ENOSPC), not a reader that has gone.
  std::size_t pipe_fails_after = unlimited;
  // It took another user's identity: nothing of ours can kill it.
  bool unkillable = false;
  // What it writes to its standard error, when it was started with one of
  // its own (a scratch file); written at its start.
  std::string error_output = {};
  // With never_ends: it outlives the look after its pause, and ends (as
  // `end` says) when a wait that blocks finds no other child ended: a
  // mailer that takes a while after its input ends.
  bool ends_when_waited = false;
  // At read_limit it stops reading but lives on, instead of exiting: a
  // mailer stalled in the middle of its input.
  bool stalls_at_limit = false;
};

// A child stops reading at its limit; what it did not read stays in the
// pipe, and the pipe keeps taking bytes until its buffer is full. Only then
// does a write find the reader gone and come back short: the timing in
// which a mailer exits after the writer has filled the buffer.
struct pipe_state {
  std::size_t capacity = 0;
  std::string buffered;        // in the pipe, read by no one yet
  bool write_end_open = true;  // dovrin's end
  bool read_end_held = true;   // by dovrin, until it is handed to a child or closed
  int reader = -1;             // the child it was handed to (index into world::children)
};

struct child_record {
  long pid = -1;                  // the value its child_process holds, never reused
  std::string path;               // the program started
  std::vector<std::string> argv;  // argv[0] included, without the null end
  std::string directory;          // the current directory at the start
  int stdin_pipe = -1;            // index into world::pipes
  bool started_at_idle = false;
  // What dovrin held open at the start besides this child's own write end:
  // a pipe end or file that a mailer could come to depend on.
  std::vector<std::string> others_open_at_start;
  child_behaviour behaviour;
  std::string received;      // the bytes the child read
  std::size_t accepted = 0;  // the bytes that went into its pipe
  bool saw_end_of_input = false;
  bool input_complete = false;  // marked so by the logic
  bool killed = false;          // by an end request, or by kill_mailer while it still ran
  // Off the list an end request kills from: its input was marked complete,
  // or it was killed by kill_mailer, collected or let go.
  bool forgotten = false;
  bool ended = false;
  bool collected = false;
  bool released = false;      // the logic let go of its hold
  std::size_t end_order = 0;  // 1 for the child that ended first, and so on
};

enum class node_kind { directory, file, symbolic_link, other };

struct node {
  node_kind kind = node_kind::file;
  user_id owner = us;
  unsigned mode = 0644;  // permission bits with the sticky bit
  std::string bytes;     // a file's content
  std::string target;    // a link's
  // A file as dovrin left it.
  int open_handles = 0;
  std::optional<std::size_t> size_at_sync;
  bool written_after_sync = false;
  bool kept = false;  // keep_saved_file came while it was the newest file
};

node directory(user_id owner = us, unsigned mode = 0755);
node file(std::string bytes = "", user_id owner = us, unsigned mode = 0644);
node link(std::string target);

struct log_record {
  platform::log_level level;
  std::string text;
  friend bool operator==(const log_record&, const log_record&) = default;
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
  user_id user = us;

  std::map<std::string, bool> programs;  // absolute path -> can be run
  std::optional<std::string> default_path = "/usr/local/bin:/usr/bin:/bin";
  platform::search_rules rules{':', ""};
  std::vector<child_behaviour> behaviours;  // by start order; later starts take the default
  std::set<std::size_t> start_fails_at;     // start attempts (from 0) that fail
  bool pipe_fails = false;
  bool wait_fails = false;  // the wait reports that nothing can be waited for
  bool current_directory_fails = false;
  bool judgement_fails = false;  // the trust of a directory cannot be told

  std::map<std::string, node> entries;     // absolute path -> what is there; see reset
  std::set<std::string> unenterable;       // directories we may not search
  std::set<std::string> unreadable;        // files we may not open (absolute paths)
  bool scratch_fails = false;              // create_unnamed_file(nullptr, ...) fails
  std::set<std::string> read_only;         // directories nothing can be made in
  std::set<std::string> appear_on_create;  // absolute paths that turn up just before creation
  std::string current_directory = "/var/spool/uucp";
  // Where the process started, for the relative elements of PATH; empty
  // when it could not be named.
  std::string start_directory = "/var/spool/uucp";
  bool create_fails = false;
  std::optional<std::size_t> disk_space;  // bytes all files may hold together
  bool file_sync_fails = false;
  std::set<std::string> directory_sync_fails;  // absolute paths
  bool idle_unavailable = false;

  std::optional<platform::calendar_time> clock = platform::calendar_time{1996, 3, 5, 14, 7, 9, 2};

  // Called at every successful start, once the child is recorded.
  std::function<void(const child_record&)> on_start;
  // Called when the clock is read, before it answers: the moment the notice
  // to postmaster is about to be formed.
  std::function<void()> on_clock_read;
  // An end request (SIGTERM and its kin) arrives right after the first
  // event that begins with this text, once the operation under way is done.
  // As the real layers do: once the saved file is kept it is held; while
  // some started child is unfinished (its input not marked complete, not
  // forgotten), it is held and logged ("end request held; " and the held
  // text), the body is written on (a child that stalls is then given up on
  // at once: its grace passes in no time here), and `end_if_requested` ends
  // the run later; otherwise a saved file not yet kept is removed, the end
  // logged ("batch ended by end request; " and the ended text) and
  // process_ended thrown at once. Closes and releases never take it: they
  // run in destructors.
  std::optional<std::string> end_request_on;

  // --- Recorded by the fake ---------------------------------------------
  // Events: "stderr TEXT", "stdout TEXT", "log TEXT", "pipe P", "start PATH", "eof child C",
  // "exit child C", "complete child C", "kill child C", "write pipe P N", "stalled pipe P",
  // "close pipe P", "wait for child C",
  // "write NAME N", "sync NAME", "sync failed NAME", "close NAME",
  // "end request held",
  // "keep NAME", "removed NAME", "enter PATH", "enter private NAME",
  // "mkdir NAME", "create NAME", "sync directory PATH", "sleep MS",
  // "sleep MS idle", "idle begin", "idle end", "idle refused", "wait",
  // "end STATUS", "end request", "open NAME", "delete NAME", "setenv NAME".
  // P and C count from 0 in creation order.
  std::string standard_error;
  std::vector<log_record> log;
  std::vector<std::string> events;  // the order of everything that matters
  std::vector<std::string> problems;
  std::size_t input_delivered = 0;
  std::vector<std::pair<std::size_t, long>> reads;  // (asked, result)
  std::vector<std::string> program_queries;
  std::size_t start_attempts = 0;
  std::vector<child_record> children;
  std::vector<pipe_state> pipes;
  std::vector<std::string> created_files;        // absolute, in order of creation
  std::vector<std::string> created_directories;  // absolute, in order of creation
  std::vector<std::string> directory_syncs;      // absolute, in order
  std::vector<sleep_record> sleeps;
  int idle_runs = 0;
  bool at_idle = false;
  std::vector<std::vector<long>> waits;  // the pids each wait was given
  int prepare_calls = 0;
  std::optional<int> exit_status;
  bool end_request_delivered = false;
  bool end_request_held = false;
  bool saved_file_kept = false;  // keep_saved_file has come
  // What the logic last gave for the end requests' log lines.
  std::string end_request_held_text;
  std::string end_request_ended_text;

  // --- For dovrin-check -------------------------------------------------
  // Set by the test: login names by user, the failures of files read, and
  // where standard output refuses more.
  std::map<user_id, std::string> user_names = {{root, "root"}, {us, "uucp"}, {neighbour, "news"}};
  std::set<std::string> read_fails;  // absolute paths whose reads fail
  std::optional<std::size_t> output_fails_after;
  // Recorded: what went to standard output, the files removed (absolute).
  std::string standard_output;
  std::vector<std::string> deleted_files;
};

// The one world the platform functions act on.
world& state();

// Starts every test from nothing: the directories "/" (root, 0755), "/tmp"
// (root, 1777), "/var" and "/var/spool" (root, 0755) and "/var/spool/uucp"
// (ours, 0755, the current directory); no children, no files, the defaults
// above.
void reset();

// Absolute, with "." and ".." resolved, against the current directory.
std::string absolute_path(const std::string& path);

// What dovrin holds open now, one description each ("pipe 0 write end",
// "file /tmp/Errors/Er0k.300").
std::vector<std::string> open_handles();

// The files directly under `directory` (absolute), name -> bytes.
std::map<std::string, std::string> files_in(const std::string& directory);

// An end request arrives now, as `end_request_on` would bring it: for a
// test's own callbacks (on_start, on_clock_read). May throw process_ended.
void request_end();

// The position of the first event equal to `event`, or events.size().
std::size_t event_position(const std::string& event);

}  // namespace dovrin::fake
