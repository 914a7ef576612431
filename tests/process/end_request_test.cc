// End requests seen from outside: every catchable signal whose default
// action ends the process, and the fault signals (SEGV, BUS, FPE, ILL,
// ABRT) sent by another process, which are requests like the others.
// Whatever the moment, no mailer delivers part of a body as if it were
// whole and no half-written broken-batch file stays to pass for a saved
// batch: while a body goes in it is written on, and dovrin ends by the
// signal once it is in; once the saved file is kept, a request waits for
// the run's own end (33, postmaster told). Each signal is sent at a point
// the test has seen reached: a stand-in that stopped reading in the middle
// of a body, a save whose file is growing, or a system call strace stops
// at. A signal strace itself injects comes as the kernel's own, and so for
// a fault signal as a fault of dovrin's.
//
// The table's signals come from the system's own numbers, the real-time
// ones included; a separate case checks that dovrin catches exactly these.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process_harness.h"

namespace dovrin::test {
namespace {

// --- The signals -----------------------------------------------------------------

struct handled_signal {
  std::string name;  // as a test name: SIGTERM, SIGRTMIN_plus_3
  int number;
  bool fault;  // one of dovrin's own faults: it cannot write on
};

// Whether signal `s`, at its default action and unblocked, ends a process:
// a child raises it and says by its end. A signal that stops the child
// (SIGTSTP and the like) does not end it; the child is then killed. The
// child dumps no core, so a fault signal leaves nothing behind.
bool default_action_ends_process(int s) {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    const struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::prctl(PR_SET_DUMPABLE, 0);
    struct sigaction by_default = {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, s);
    if (::sigaction(s, &by_default, nullptr) != 0 ||
        ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr) != 0) {
      ::_exit(1);
    }
    ::raise(s);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, WUNTRACED) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid");
  }
  if (WIFSTOPPED(status)) {
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == s;
}

// Every catchable signal whose default action ends the process, as this
// system has them, found by trying each (so a signal the code forgets
// fails here, whatever a list of names would hold): from 1 to SIGRTMAX,
// less SIGKILL and SIGSTOP, which no program catches, the C library's own
// (which sigaction refuses), and SIGPIPE and SIGXFSZ (ignored: a write
// comes back short instead). The faults among them are marked.
std::vector<handled_signal> handled_signals() {
  static const std::vector<handled_signal> all = [] {
    std::vector<handled_signal> found;
    for (int s = 1; s <= SIGRTMAX; ++s) {
      if (s == SIGKILL || s == SIGSTOP || s == SIGPIPE || s == SIGXFSZ) continue;
      struct sigaction now;
      if (::sigaction(s, nullptr, &now) != 0) continue;  // the C library's
      if (!default_action_ends_process(s)) continue;
      std::string name = s == SIGRTMIN   ? "SIGRTMIN"
                         : s == SIGRTMAX ? "SIGRTMAX"
                         : s > SIGRTMIN  ? "SIGRTMIN_plus_" + std::to_string(s - SIGRTMIN)
                                         : std::string("SIG") + ::sigabbrev_np(s);
      const bool fault = s == SIGSEGV || s == SIGBUS || s == SIGFPE || s == SIGILL || s == SIGABRT;
      found.push_back({name, s, fault});
    }
    return found;
  }();
  return all;
}

// Several of these dump core by default: in a run's directory, Errors
// among them, a core file would pass for something dovrin left.
void no_core_files() {
  struct rlimit none = {0, 0};
  struct rlimit now;
  if (::getrlimit(RLIMIT_CORE, &now) == 0) none.rlim_max = now.rlim_max;
  ::setrlimit(RLIMIT_CORE, &none);
}

// --- What the cases share ----------------------------------------------------------

// Bounds for what a test waits to see; a checker slows every step.
int patience_seconds() { return wrapper_active() ? 120 : 20; }

bool wait_until_patiently(const std::function<bool()>& condition) {
  return wait_until(condition, patience_seconds());
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

off_t size_of(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// A line of /proc/PID/status ("SigCgt:") as a mask, bit N-1 for signal N;
// nullopt when the process is gone.
std::optional<std::uint64_t> status_mask(long pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, field.size(), field) == 0) {
      return std::strtoull(line.c_str() + field.size(), nullptr, 16);
    }
  }
  return std::nullopt;
}

std::uint64_t bit_of(int signal_number) { return std::uint64_t{1} << (signal_number - 1); }

// True once `signal_number`, sent to `pid`, is no longer pending there:
// its handler has run (or the process is gone).
bool signal_taken(long pid, int signal_number) {
  for (const char* field : {"SigPnd:", "ShdPnd:"}) {
    std::optional<std::uint64_t> pending = status_mask(pid, field);
    if (pending && (*pending & bit_of(signal_number)) != 0) return false;
  }
  return true;
}

// The stand-in's behaviour by its first address:
//   takes-all...  reads its whole input, records it, then waits for $RELEASE
//   holds...      stops reading after 64 KiB until $RELEASE; started by
//                 `holder_start` (a line of shell) when one is given
//   quits...      reads nothing and ends at once
//   anything else records as usual
void install_behaving_rmail(const mail_setup& mail, const std::string& holder_start = "") {
  const std::string script =
      "#!/bin/sh\n"
      "case \"$1\" in\n"
      "  takes-all*) RMAIL_WAIT_FOR=$RELEASE; export RMAIL_WAIT_FOR ;;\n"
      "  holds*) RMAIL_HOLD_AFTER=65536 RMAIL_RELEASE=$RELEASE;"
      " export RMAIL_HOLD_AFTER RMAIL_RELEASE\n" +
      holder_start +
      "\n ;;\n"
      "  quits*) RMAIL_READ_LIMIT=0; export RMAIL_READ_LIMIT ;;\n"
      "esac\n"
      "exec " +
      recording_rmail_path() + " \"$@\"\n";
  ::unlink((mail.bin + "/rmail").c_str());
  write_file(mail.bin + "/rmail", script, 0755);
}

// The record directory of the one stand-in that wrote `marker`, or empty.
std::string call_holding(const mail_setup& mail, const std::string& marker) {
  for (const std::string& name : list_dir(mail.records)) {
    if (exists(mail.records + "/" + name + "/" + marker)) return name;
  }
  return "";
}

long pid_of(const std::string& record_name) { return std::stol(record_name); }

std::string how(const process_end& end) {
  return (end.exited ? "exit " : "signal ") + std::to_string(end.code);
}

const std::string first_body = patterned_body(300, 1);
const std::string large_body = patterned_body(1 << 20, 2);
const std::string last_body = patterned_body(200, 3);

// A batch whose second body (1 MiB) is in the pipe when the signal comes:
// its mailer holds after 64 KiB, the first record's mailer has its whole
// body and is still running.
std::string batch_with_a_body_in_the_pipe() {
  return record("takes-all@a", first_body) + record("holds@b", large_body) +
         record("last@c", last_body);
}

struct body_in_the_pipe;

// How a case of a body in the pipe is run.
struct pipe_case {
  static pipe_case signalled(int signal_number) {
    pipe_case c;
    c.signal_number = signal_number;
    return c;
  }
  int signal_number = 0;     // sent once the second mailer holds; 0: none
  std::string holder_start;  // how the holding mailer is started (install_behaving_rmail)
  std::function<void(body_in_the_pipe&)> set_up;  // before the run
  // Looks at the run once the second mailer holds, before the signal.
  std::function<void(body_in_the_pipe&, const dovrin_run&)> at_hold;
  // Acts once the signal is sent.
  std::function<void(body_in_the_pipe&, const dovrin_run&)> after_signal;
};

// A run of that batch, signalled once the second mailer holds. The
// stand-ins are released once dovrin has ended, so one that survived shows
// what it would have delivered.
struct body_in_the_pipe {
  scratch_dir scratch;
  mail_setup mail{scratch};
  std::string release = scratch / "release";
  run_options options;
  run_result got;
  std::string holder;  // the record directory of the second mailer
  int sent_signal = 0;
  std::map<long, process_end> ends;
  std::vector<rmail_call> calls;

  explicit body_in_the_pipe(const pipe_case& how_run, run_options start = {})
      : options(std::move(start)) {
    install_behaving_rmail(mail, how_run.holder_start);
    options.env = mail.env();
    options.env.push_back({"RELEASE", release});
    options.input = batch_with_a_body_in_the_pipe();
    if (how_run.set_up) how_run.set_up(*this);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    {
      dovrin_run run(options);
      const bool held =
          wait_until_patiently([&] { return !(holder = call_holding(mail, "holding")).empty(); });
      if (held) {
        if (how_run.at_hold) how_run.at_hold(*this, run);
        sent_signal = how_run.signal_number;
        if (how_run.signal_number != 0) run.send_signal(how_run.signal_number);
        if (how_run.after_signal) how_run.after_signal(*this, run);
      }
      got = run.wait();
      EXPECT_TRUE(held) << "the second mailer never got to its hold";
    }
    write_file(release, "");
    ends = collect_leftovers();
    calls = recorded_calls(mail.records);
  }

  // No mailer after the second was started, nothing was saved, and the
  // first mailer, which had its body whole, finished normally.
  void expect_the_rest_untouched() {
    ASSERT_EQ(calls.size(), 2u) << "got " << calls.size() << " mailers";
    const rmail_call& first = calls[0];
    ASSERT_TRUE(first.done) << "the mailer that had its whole body did not finish";
    ASSERT_EQ(first.argv.size(), 2u);
    EXPECT_EQ(first.argv[1], "takes-all@a");
    EXPECT_TRUE(bytes_equal(first.input, first_body));
    ASSERT_EQ(ends.count(first.pid), 1u);
    EXPECT_TRUE(ends[first.pid].exited && ends[first.pid].code == 0)
        << "the mailer that had its whole body was not left alone: " << how(ends[first.pid]);
    EXPECT_TRUE(list_dir(mail.base).empty()) << "something was saved below " << mail.base;
  }

  // dovrin ended by `signal_number` once the holding mailer, which it
  // wrote on to, had its whole body; it delivered it. (A reader that is a
  // shell's child is collected by that shell, and its end is not seen
  // here.)
  void expect_whole_body_delivered_and_ended_by(int signal_number) {
    ASSERT_FALSE(holder.empty());
    ASSERT_FALSE(got.timed_out);
    EXPECT_EQ(got.signal, signal_number) << "got status " << got.status;
    EXPECT_EQ(without_progress(got.error_output), "") << "dovrin reported something";
    ASSERT_GE(calls.size(), 2u);
    const rmail_call& held = calls[1];
    ASSERT_TRUE(held.done) << "the mailer given the rest did not finish";
    EXPECT_TRUE(bytes_equal(held.input, large_body)) << "a cut message was delivered";
    for (const auto& [pid, end] : ends) {
      EXPECT_FALSE(!end.exited && end.code == SIGKILL) << "process " << pid << " was killed";
    }
    if (ends.count(held.pid) != 0) {
      EXPECT_TRUE(ends[held.pid].exited && ends[held.pid].code == 0) << how(ends[held.pid]);
    }
    expect_the_rest_untouched();
  }

  // dovrin ended by `signal_number` and said nothing; the holding mailer,
  // which took nothing after the request, was killed before it saw the end
  // of its input; no mailer was started after it, nothing was saved; the
  // first mailer, which had its body whole, finished normally.
  void expect_stalled_mailer_killed_and_ended_by(int signal_number) {
    ASSERT_FALSE(holder.empty());
    ASSERT_FALSE(got.timed_out);
    EXPECT_EQ(got.signal, signal_number) << "got status " << got.status;
    EXPECT_EQ(without_progress(got.error_output), "") << "dovrin reported something";
    ASSERT_EQ(ends.count(pid_of(holder)), 1u) << "the holding mailer was not seen to end";
    const process_end& held = ends[pid_of(holder)];
    EXPECT_FALSE(held.killed_by_harness);
    EXPECT_TRUE(!held.exited && held.code == SIGKILL)
        << "the mailer holding part of the body ended by " << how(held) << ", want SIGKILL";
    EXPECT_FALSE(exists(mail.records + "/" + holder + "/done"))
        << "the mailer holding part of the body saw the end of its input";
    EXPECT_EQ(ends.size(), 2u) << "a process was started that left no record";
    expect_the_rest_untouched();
  }
};

// The invocation number of the write that hands the notice to postmaster,
// among dovrin's writes, in a run of `input`; 0 when there is none.
int notice_write_number(const std::string& input) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  run_options probe;
  probe.input = input;
  probe.env = mail.env();
  probe.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
  std::vector<std::string> lines = traced_calls(probe, "write");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("\"From uucp ") != std::string::npos) return invocation_number(lines, i);
  }
  return 0;
}

// strace around dovrin, delivering `signal_number` on entry to the
// `when`th call of `syscall`.
std::vector<std::string> signal_on_call(const std::string& syscall, int signal_number, int when) {
  return {strace_program(),
          "-qq",
          "-o",
          "/dev/null",
          "-e",
          "inject=" + syscall + ":signal=" + std::to_string(signal_number) +
              ":when=" + std::to_string(when)};
}

std::string why_no_strace() {
  if (strace_program().empty()) return "needs strace (apt-get install -y strace)";
  if (wrapper_active()) return "the wrapper's own system calls would be counted";
  return "";
}

// Once the signal sent has been taken, the stand-ins may read on: the
// holding mailer must then get the rest of its body before dovrin ends.
void release_once_taken(body_in_the_pipe& run, const dovrin_run& running) {
  EXPECT_TRUE(wait_until_patiently([&] { return signal_taken(running.pid(), run.sent_signal); }))
      << "dovrin never took the signal";
  write_file(run.release, "");
}

pipe_case signalled_then_released(int signal_number) {
  pipe_case c = pipe_case::signalled(signal_number);
  c.after_signal = release_once_taken;
  return c;
}

// --- The table ----------------------------------------------------------------------

void PrintTo(const handled_signal& s, std::ostream* out) { *out << s.name; }

// valgrind keeps a few signals from the program or acts on them itself.
// Seen here (3.19): SIGQUIT never ends the run, SIGSTKFLT ends it by
// SIGKILL and SIGRTMAX (its own) is never handed on; a SIGSYS sent by
// another process as a system call returns fails an assertion of
// valgrind's own (about one run in five while a saved file is written);
// and the signals it takes for the program's own faults (SEGV, BUS, FPE,
// ILL, TRAP), when another process sends them, wait for the program's
// system call to return, so a dovrin blocked in a read or a write never
// sees them. Those are judged without it.
bool wrapper_takes(int signal_number) {
  if (!wrapper_active()) return false;
  const int taken[] = {
    SIGQUIT,
    SIGRTMAX,
    SIGSYS,
    SIGSEGV,
    SIGBUS,
    SIGFPE,
    SIGILL,
    SIGTRAP,
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
  };
  return std::find(std::begin(taken), std::end(taken), signal_number) != std::end(taken);
}

class every_handled_signal : public ::testing::TestWithParam<handled_signal> {
 protected:
  static void SetUpTestSuite() { no_core_files(); }
  void SetUp() override {
    if (wrapper_takes(GetParam().number)) {
      GTEST_SKIP() << "the wrapper does not hand " << GetParam().name
                   << " to the program as the system does";
    }
  }
};

// Catches a signal of the table that ends dovrin while a body goes in before the body is written on
// (the mailer, or a stage of it out of reach of any kill, would deliver the part it has as a whole
// message), that kills the mailer taking it, that lets a further mailer or postmaster start, that
// saves anything, or that kills a mailer that had its whole body. A fault signal sent by another
// process is a request like the rest.
TEST_P(every_handled_signal, body_in_the_pipe_is_written_on_and_the_run_ends_by_the_signal) {
  const handled_signal& s = GetParam();
  body_in_the_pipe run(signalled_then_released(s.number));
  run.expect_whole_body_delivered_and_ended_by(s.number);
}

// Catches a signal of the table during the copy that leaves the half-written file to pass for a
// saved batch, mails postmaster, or ends dovrin otherwise than by the signal.
TEST_P(every_handled_signal, save_in_progress_leaves_no_file_and_ends_by_the_signal) {
  const handled_signal& s = GetParam();
  const std::string good_body = patterned_body(300, 4);
  const std::string bad_line = "0000010 zzzz bad checksum\n";
  const std::string rest = patterned_body(256 * 1024, 5);
  scratch_dir scratch;
  mail_setup mail(scratch);
  const std::string errors = mail.base + "/Errors";
  run_options options;
  options.env = mail.env();
  options.test_feeds_input = true;
  run_result got;
  {
    dovrin_run run(options);
    // Half the rest goes in and the input stays open: dovrin has written
    // part of the file and waits for more.
    ASSERT_TRUE(run.feed(record("good@a", good_body) + bad_line + rest.substr(0, rest.size() / 2)));
    ASSERT_TRUE(wait_until_patiently([&] {
      std::vector<std::string> names = list_dir(errors);
      return names.size() == 1 && size_of(errors + "/" + names[0]) >= 64 * 1024;
    })) << "no broken-batch file grew to 64 KiB";
    run.send_signal(s.number);
    got = run.wait();
  }
  collect_leftovers();
  ASSERT_FALSE(got.timed_out);
  EXPECT_EQ(got.signal, s.number) << "got status " << got.status;
  EXPECT_EQ(without_progress(got.error_output), "");
  EXPECT_TRUE(list_dir(errors).empty()) << "left behind in Errors: " << list_dir(errors)[0];
  std::vector<rmail_call> calls = recorded_calls(mail.records);
  ASSERT_EQ(calls.size(), 1u) << "postmaster was started for a batch that was not saved";
  EXPECT_TRUE(calls[0].done);
  EXPECT_TRUE(bytes_equal(calls[0].input, good_body));
}

// Catches, once the saved file is flushed and closed: the file removed by a signal of the table,
// postmaster's mailer killed before it has the whole notice, or the run ended by an end request
// (the caller would keep the batch and feed it again) instead of 33; for a fault of our own (a
// fault signal injected by strace comes as the kernel's own), the run going on, the kept file
// removed, or postmaster's mailer left with part of the notice.
TEST_P(every_handled_signal, after_the_file_is_kept_a_request_waits_for_the_end_of_the_run) {
  const handled_signal& s = GetParam();
  if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
  const std::string bad_line = "0000010 zzzz bad checksum\n";
  const std::string rest = patterned_body(100 * 1024, 6);
  const std::string input = bad_line + rest;
  const std::string want_file =
      "Error: Header line corrupted (bad checksum field)\n" + bad_line + rest;
  static const int notice_write = notice_write_number(input);
  ASSERT_NE(notice_write, 0) << "the traced run wrote no notice";

  scratch_dir scratch;
  mail_setup mail(scratch);
  run_options options;
  options.input = input;
  options.env = mail.env();
  // LeakSanitizer cannot work under ptrace.
  options.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
  options.prefix = signal_on_call("write", s.number, notice_write);
  run_result got = run_dovrin(options);
  std::map<long, process_end> ends = collect_leftovers();
  ASSERT_FALSE(got.timed_out);
  EXPECT_EQ(without_progress(got.error_output), "");

  const std::string errors = mail.base + "/Errors";
  std::vector<std::string> names = list_dir(errors);
  ASSERT_EQ(names.size(), 1u) << "the flushed and closed file is gone";
  EXPECT_TRUE(bytes_equal(read_file(errors + "/" + names[0]), want_file));
  std::vector<rmail_call> calls = recorded_calls(mail.records, s.fault ? 0 : 1);
  ASSERT_EQ(ends.size(), 1u) << "want postmaster's mailer alone";
  const process_end& postmaster = ends.begin()->second;
  if (s.fault) {
    EXPECT_EQ(got.signal, s.number) << "got status " << got.status;
    EXPECT_TRUE(!postmaster.exited && postmaster.code == SIGKILL)
        << "postmaster's mailer, with its input not yet closed, ended by " << how(postmaster);
    // Killed at once, it may not have got as far as making its record.
    ASSERT_LE(calls.size(), 1u);
    if (!calls.empty()) {
      EXPECT_FALSE(calls[0].done) << "postmaster's mailer saw the end of its input";
    }
    return;
  }
  ASSERT_EQ(calls.size(), 1u) << "want postmaster's mailer alone";
  EXPECT_EQ(got.signal, 0) << "dovrin ended by the request after the rest was saved";
  EXPECT_EQ(got.status, 33);
  EXPECT_TRUE(calls[0].done) << "postmaster's mailer did not get its whole notice";
  EXPECT_NE(calls[0].input.find("Batch saved in " + names[0] + "\n"), std::string::npos)
      << printable(calls[0].input);
  EXPECT_TRUE(postmaster.exited && postmaster.code == 0) << how(postmaster);
}

INSTANTIATE_TEST_SUITE_P(end_request, every_handled_signal, ::testing::ValuesIn(handled_signals()),
                         [](const ::testing::TestParamInfo<handled_signal>& info) {
                           return info.param.name;
                         });

// Catches a signal whose default action ends the process left out of dovrin's handling (it would
// end dovrin mid-body with the pipe closed), a fault left unhandled, or a signal that does not end
// the process (SIGCHLD, SIGCONT, a stop) or SIGPIPE and SIGXFSZ caught, which the table cannot
// see.
TEST(end_request, dovrin_catches_exactly_the_end_requests_and_its_faults) {
  if (wrapper_active()) GTEST_SKIP() << "the wrapper's own handlers would be seen";
  std::uint64_t want = 0;
  for (const handled_signal& s : handled_signals()) want |= bit_of(s.number);
  std::optional<std::uint64_t> caught;
  std::optional<std::uint64_t> ignored;
  pipe_case looked_at = signalled_then_released(SIGTERM);
  looked_at.at_hold = [&](body_in_the_pipe&, const dovrin_run& running) {
    caught = status_mask(running.pid(), "SigCgt:");
    ignored = status_mask(running.pid(), "SigIgn:");
  };
  body_in_the_pipe run(looked_at);
  EXPECT_EQ(run.got.signal, SIGTERM);
  ASSERT_TRUE(caught && ignored);
  std::string missing, extra;
  for (int s = 1; s <= 64; ++s) {
    const bool wanted = (want & bit_of(s)) != 0;
    const bool got = (*caught & bit_of(s)) != 0;
    // Appended in two steps: g++ 12 at -O3 reports a false -Wrestrict for
    // a literal added to a temporary string.
    std::string& list = wanted ? missing : extra;
    if (wanted != got) {
      list += ' ';
      list += std::to_string(s);
    }
  }
  EXPECT_EQ(missing, "") << "signals that would end dovrin by their default action";
  EXPECT_EQ(extra, "") << "signals caught that are neither end requests nor faults";
  // The C library's own signals (between 31 and SIGRTMIN) can be set by no
  // program: whatever our caller left them at, they stay.
  std::uint64_t settable = ~std::uint64_t{0};
  for (int s = 32; s < SIGRTMIN; ++s) settable &= ~bit_of(s);
  EXPECT_EQ(*ignored & settable, bit_of(SIGPIPE) | bit_of(SIGXFSZ));
}

// Catches an end request our caller had us ignore (nohup, a trap) taken up all the same: the
// mailer in hand killed and the batch stopped.
TEST(end_request, request_the_caller_ignored_stays_ignored) {
  for (int signal_number : {SIGHUP, SIGUSR1, SIGRTMIN + 1}) {
    SCOPED_TRACE(::strsignal(signal_number));
    run_options options;
    options.prefix = {"/bin/sh", "-c",
                      "trap '' " + std::to_string(signal_number) + "; exec \"$0\" \"$@\""};
    pipe_case ignored;
    ignored.signal_number = signal_number;
    // The signal was dropped on arrival; the mailers may go on.
    ignored.after_signal = [](body_in_the_pipe& run, const dovrin_run&) {
      write_file(run.release, "");
    };
    body_in_the_pipe run(ignored, options);
    ASSERT_FALSE(run.got.timed_out);
    EXPECT_EQ(run.got.signal, 0) << "dovrin ended by the signal its caller ignores";
    EXPECT_EQ(run.got.status, 0) << run.got.error_output;
    ASSERT_EQ(run.calls.size(), 3u);
    EXPECT_TRUE(run.calls[1].done);
    EXPECT_TRUE(bytes_equal(run.calls[1].input, large_body));
    EXPECT_TRUE(bytes_equal(run.calls[2].input, last_body));
    // dovrin may well have collected it itself by the end of the batch.
    if (run.ends.count(pid_of(run.holder)) != 0) {
      const process_end& held = run.ends[pid_of(run.holder)];
      EXPECT_TRUE(held.exited && held.code == 0) << how(held);
    }
  }
}

// Catches a mailer that reads through another process cut by an end request: a shell script
// without exec, whose child reads; a daemonizing one, whose reader leaves the group; a pipeline
// whose last stage leaves the group, which no kill of the group reaches; each must get the whole
// body, written on after the request, before dovrin ends. A fault signal from outside is taken
// the same way.
TEST(end_request, mailers_that_read_through_another_process_get_the_whole_body) {
  if (::access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "needs setsid (util-linux)";
  const std::string recorder = std::string("'") + recording_rmail_path() + "' \"$@\"";
  struct reader_case {
    const char* name;
    std::string holder_start;
    int signal_number;
  };
  const std::vector<reader_case> cases = {
      {"a shell script without exec: the shell's child reads", recorder + "; exit $?", SIGTERM},
      {"a daemonizing mailer: its reader in a session of its own",
       "exec /usr/bin/setsid -f " + recorder, SIGTERM},
      {"cat | setsid reader", "/bin/cat | /usr/bin/setsid " + recorder + "; exit $?", SIGTERM},
      {"cat | setsid reader, SIGSEGV from outside",
       "/bin/cat | /usr/bin/setsid " + recorder + "; exit $?", SIGSEGV},
  };
  for (const reader_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (wrapper_takes(c.signal_number)) continue;
    pipe_case through = signalled_then_released(c.signal_number);
    through.holder_start = c.holder_start;
    body_in_the_pipe run(through);
    run.expect_whole_body_delivered_and_ended_by(c.signal_number);
  }
}

// Catches an end request taken in the middle of a body for a mailer the system does not let us kill
// (a set-user-ID rmail that takes another identity, as the system's own does, on its own or as a
// pipeline's last stage): ending at once would close its pipe and it would deliver the part it has
// as a whole message.
TEST(end_request, mailer_that_cannot_be_killed_gets_its_whole_body) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to make a set-user-ID root stand-in and run dovrin as uid 65534";
  }
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  if (wrapper_active()) GTEST_SKIP() << "a checker cannot follow a set-user-ID program";
  for (const std::string& start : {std::string("exec "), std::string("/bin/cat | ")}) {
    SCOPED_TRACE(start + "identity-rmail");
    // A pipeline's shell must not go on to the script's own recorder.
    const std::string after = start == "exec " ? "" : "; exit $?";
    pipe_case setuid = signalled_then_released(SIGTERM);
    std::string why_skipped;
    setuid.set_up = [&](body_in_the_pipe& run) {
      struct statvfs fs;
      if (::statvfs(run.scratch.path().c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) != 0) {
        why_skipped = run.scratch.path() + " is on a file system mounted nosuid";
        GTEST_SKIP() << why_skipped;
      }
      // Let uid 65534 and 65533 reach the programs, the records and the
      // release flag.
      ASSERT_EQ(::chmod(run.scratch.path().c_str(), 0755), 0);
      const std::string stand_in = run.mail.bin + "/identity-rmail";
      write_file(stand_in, read_file(recording_rmail_path()), 0755);
      ASSERT_EQ(::chown(stand_in.c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(stand_in.c_str(), 04755), 0);
      run.options.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    };
    // The holder alone takes the identity: the other calls run the plain
    // stand-in as uid 65534, which could not take it.
    const std::string taking =
        start == "exec " ? "RMAIL_TAKE_IDENTITY=1 exec " : start + "RMAIL_TAKE_IDENTITY=1 ";
    setuid.holder_start = taking + "\"$(dirname \"$0\")/identity-rmail\" \"$@\"" + after;
    body_in_the_pipe run(setuid);
    if (!why_skipped.empty()) return;
    // The stand-in really was out of reach: its record is the other uid's.
    struct stat record;
    ASSERT_EQ(::stat((run.mail.records + "/" + run.holder).c_str(), &record), 0);
    EXPECT_EQ(record.st_uid, 65533u) << "the stand-in did not take another identity";
    run.expect_whole_body_delivered_and_ended_by(SIGTERM);
  }
}

// Catches a mailer that takes nothing after an end request keeping dovrin for ever, one that is
// given up on but left alive to see its input end (it would deliver the part it has), or a grace
// much shorter than its ten seconds. The request is a timer our caller set before the exec (alarm).
TEST(end_request, a_mailer_that_takes_nothing_after_the_request_is_killed_after_the_grace) {
  if (::access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "needs perl to set the alarm";
  run_options options;
  // Long enough for the second mailer to get to its hold first.
  const int seconds = wrapper_active() ? 15 : 2;
  options.prefix = {"/usr/bin/perl", "-e", "alarm shift; exec {$ARGV[0]} @ARGV or exit 127",
                    std::to_string(seconds)};
  options.timeout_seconds = 120;
  body_in_the_pipe run(pipe_case{}, options);
  run.expect_stalled_mailer_killed_and_ended_by(SIGALRM);
  EXPECT_GE(run.got.seconds, seconds + 9.5) << "the stalled mailer was killed before its grace";
}

// Catches an end request that comes between the creation of the broken-batch file and its record
// for the end requests (the open no longer guarded), which leaves a file, empty or partial, that
// looks like a saved batch.
TEST(end_request, request_during_the_creation_of_the_file_leaves_no_file) {
  if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
  const std::string input = "0000010 zzzz bad checksum\n" + patterned_body(300, 8);
  int creation = 0;
  {
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options probe;
    probe.input = input;
    probe.env = mail.env();
    probe.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    std::vector<std::string> lines = traced_calls(probe, "openat");
    for (std::size_t i = 0; i < lines.size() && creation == 0; ++i) {
      if (lines[i].find("\"Er") != std::string::npos &&
          lines[i].find("O_CREAT") != std::string::npos) {
        creation = invocation_number(lines, i);
      }
    }
    ASSERT_NE(creation, 0) << "the traced run created no broken-batch file";
  }
  scratch_dir scratch;
  mail_setup mail(scratch);
  run_options options;
  options.input = input;
  options.env = mail.env();
  options.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
  options.prefix = signal_on_call("openat", SIGTERM, creation);
  run_result got = run_dovrin(options);
  collect_leftovers();
  ASSERT_FALSE(got.timed_out);
  EXPECT_EQ(got.signal, SIGTERM) << "got status " << got.status;
  const std::string errors = mail.base + "/Errors";
  EXPECT_TRUE(list_dir(errors).empty()) << "left behind in Errors: " << list_dir(errors)[0];
  EXPECT_TRUE(recorded_calls(mail.records).empty()) << "postmaster was told";
}

// strace around dovrin, holding it for `delay` on its way back from the
// `when`th call of `syscall`: a window a test's own signal can land in.
std::vector<std::string> delay_after_call(const std::string& syscall, int when,
                                          const std::string& delay) {
  return {strace_program(),
          "-qq",
          "-o",
          "/dev/null",
          "-e",
          "inject=" + syscall + ":delay_exit=" + delay + ":when=" + std::to_string(when)};
}

// dovrin itself under a strace prefix: strace's one child. Signalled, strace
// would end and leave dovrin to go on.
long traced_dovrin(const dovrin_run& run) {
  long found = 0;
  wait_until_patiently([&] {
    const std::vector<long> children = children_of(run.pid());
    found = children.size() == 1 ? children[0] : 0;
    return found != 0;
  });
  return found;
}

// The invocation number of the first call of `syscall` whose line holds
// `marker`, in a traced run of `input` with the standard set-up.
int call_number(const std::string& input, const std::string& syscall, const std::string& marker) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  run_options probe;
  probe.input = input;
  probe.env = mail.env();
  probe.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
  std::vector<std::string> lines = traced_calls(probe, syscall);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(marker) != std::string::npos) return invocation_number(lines, i);
  }
  return 0;
}

// Catches a fault signal sent by another process that is not held off where dovrin changes the
// end requests' record: landing between a mailer's start and its record, it left that mailer out
// of reach and it delivered an empty message; landing between the saved file's creation and its
// record, it left an empty file that passes for a saved batch.
TEST(end_request, a_fault_signal_from_outside_is_held_off_in_every_guard) {
  if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
  const std::string body = patterned_body(3000, 9);
  const std::string bad = "0000010 zzzz bad checksum\n" + patterned_body(300, 8);
  {
    SCOPED_TRACE("between a mailer's start and its record");
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options options;
    options.input = record("only@a", body);
    options.env = mail.env();
    options.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    // dovrin makes the mailer its group's leader right after the start.
    options.prefix = delay_after_call("setpgid", 1, "2s");
    run_result got;
    {
      dovrin_run run(options);
      ASSERT_TRUE(wait_until_patiently([&] { return !list_dir(mail.records).empty(); }))
          << "the mailer never started";
      const long dovrin = traced_dovrin(run);
      ASSERT_GT(dovrin, 0);
      ASSERT_EQ(::kill(static_cast<pid_t>(dovrin), SIGABRT), 0);
      got = run.wait();
    }
    std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
    collect_leftovers();
    EXPECT_EQ(got.signal, SIGABRT) << "got status " << got.status;
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].done) << "the mailer did not finish";
    EXPECT_TRUE(bytes_equal(calls[0].input, body)) << "the mailer's message is not whole";
  }
  {
    SCOPED_TRACE("between the saved file's creation and its record");
    const int creation = call_number(bad, "openat", "O_CREAT|O_EXCL");
    ASSERT_NE(creation, 0) << "the traced run created no file";
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options options;
    options.input = bad;
    options.env = mail.env();
    options.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    options.prefix = delay_after_call("openat", creation, "2s");
    const std::string errors = mail.base + "/Errors";
    run_result got;
    {
      dovrin_run run(options);
      ASSERT_TRUE(wait_until_patiently([&] { return !list_dir(errors).empty(); }))
          << "no file was created";
      const long dovrin = traced_dovrin(run);
      ASSERT_GT(dovrin, 0);
      ASSERT_EQ(::kill(static_cast<pid_t>(dovrin), SIGABRT), 0);
      got = run.wait();
    }
    collect_leftovers();
    EXPECT_EQ(got.signal, SIGABRT) << "got status " << got.status;
    EXPECT_TRUE(list_dir(errors).empty()) << "left behind in Errors: " << list_dir(errors)[0];
    EXPECT_TRUE(recorded_calls(mail.records).empty()) << "postmaster was told";
  }
}

// Catches a request that lands once the saved file is kept but before postmaster's mailer has
// started ending the run there: the caller would keep a batch whose rest is saved, and postmaster
// would never be told of the file.
TEST(end_request, a_request_before_postmasters_mailer_starts_waits_for_the_notice) {
  if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
  const std::string bad = "0000010 zzzz bad checksum\n" + patterned_body(300, 8);
  scratch_dir scratch;
  mail_setup mail(scratch);
  run_options options;
  options.input = bad;
  options.env = mail.env();
  options.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
  // The batch fails at its first line: the one pipe is the notice's.
  options.prefix = signal_on_call("pipe2", SIGTERM, 1);
  run_result got = run_dovrin(options);
  collect_leftovers();
  EXPECT_EQ(got.signal, 0) << "dovrin ended by the request after the rest was saved";
  EXPECT_EQ(got.status, 33);
  const std::string errors = mail.base + "/Errors";
  ASSERT_EQ(list_dir(errors).size(), 1u);
  std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].input.find("Batch saved in " + list_dir(errors)[0] + "\n"), std::string::npos);
}

}  // namespace
}  // namespace dovrin::test
