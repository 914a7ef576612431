// The POSIX implementation of the process-test harness (harness.h), and
// what only POSIX has: the processes a run leaves behind, tracing with
// strace, a checker to run dovrin under, and the state of a process as
// /proc shows it.
//
// Mailers outlive dovrin, and a stand-in still running would write its
// record into a folder already removed (leaving part of it behind). So the
// test process takes in every process a run leaves behind (it is their
// "child subreaper"), and a scratch_dir, before removing its tree, waits
// for all of them to end; one still running after 20 s is killed and the
// test fails. How each of them ended is kept for the test to look at
// (collect_leftovers), which is how a test proves a mailer was killed.
// dovrin starts with SIGTERM, SIGHUP, SIGINT and SIGPIPE at their defaults
// and no signal blocked, whatever the test process has.
//
// The stand-in (recording_rmail) records each call in a directory of its
// own below $RMAIL_RECORD_DIR; its header comment
// (tests/support/recording_rmail.cc) lists what it records and the
// switches that change what it does.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/posix_files.h"

namespace dovrin::test {

// How a process left behind by a run ended.
struct process_end {
  bool exited = false;             // else ended by a signal
  int code = 0;                    // the exit status, or the signal's number
  bool killed_by_harness = false;  // still running at the bound
};

// Waits until every process this test's runs left behind has ended (at most
// `timeout_seconds`; those still running then are killed) and returns how
// each that ended since the last scratch_dir was removed did, by process
// identifier. dovrin runs still being waited for are not touched.
std::map<long, process_end> collect_leftovers(int timeout_seconds = 20);

// The processes that `pid` started and that are still its children, from
// /proc (a process that came to it when its own parent ended included).
std::vector<long> children_of(long pid);

// The parent of process `pid`, or 0 when it is gone.
long parent_of(long pid);

// Waits, at most `seconds`, until process `pid` is blocked in a wait for
// one of its children, as the kernel shows it (/proc/PID/wchan, or the
// system call /proc/PID/syscall names): the state a check that nothing more
// happens meanwhile must see, rather than a pause of a guessed length.
// False when it is not seen in time (or the process is gone).
bool wait_until_waiting_for_child(long pid, int seconds);

// strace, for the cases that trace or inject into dovrin's system calls;
// empty when it is not installed.
std::string strace_program();

// Runs dovrin once with dovrin alone traced (no -f: a mailer's calls never
// count) for the system calls `syscalls` (strace's trace= list) and returns
// them, one line each, in order; with `with_paths` each descriptor shows
// what it is open on ("fsync(3</path>)"). A prefix of `options` runs under
// strace too, so a later run with the same prefix counts the same calls.
std::vector<std::string> traced_calls(run_options options, const std::string& syscalls,
                                      bool with_paths = false, run_result* result = nullptr);

// strace counts each system call from the exec on, the dynamic loader's
// calls included; this is the count its when= needs to hit lines[index].
int invocation_number(const std::vector<std::string>& lines, std::size_t index);

// A checker to run dovrin under, from $DOVRIN_TEST_WRAPPER (words separated
// by spaces; the first found through PATH when it holds no "/"). Its words go
// after run_options.prefix and before the binary, so that a prefix that
// changes the user or plants files for dovrin's process identifier still
// starts the checker, and the checker sees dovrin itself, not the prefix.
// Empty when the variable is unset or empty. Under a wrapper a run's
// timeout is ten times longer, and a run that ends with
// wrapper_error_status throws: that status is the wrapper's own report of
// a finding, never one of dovrin's.
std::vector<std::string> test_wrapper();
bool wrapper_active();
constexpr int wrapper_error_status = 99;

// True when a memory checker is at work on dovrin: a wrapper (valgrind),
// or AddressSanitizer, built in or configured (ASAN_OPTIONS set). Each
// reserves address space of its own, so a case built on an address-space
// limit measured without one means nothing under it and must skip.
bool memory_is_checked();

// The least address space, to a quarter of a MiB, in which `runs_within`
// (a run of dovrin under that limit, true when it succeeded) holds, found
// by halving between 1 and 64 MiB; 0 when it does not hold even at 64 MiB.
// A case that needs a body too large for memory sets its limit a little
// above this, so it holds on any build, whatever the binary's own size.
unsigned long least_address_space(const std::function<bool(unsigned long)>& runs_within);

}  // namespace dovrin::test
