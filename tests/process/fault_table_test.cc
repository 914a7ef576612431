// The fault table: the real binary under every fault we can make happen to
// it, each row naming what must survive.
//
// One rule holds for every row: each byte of the batch is either handed
// whole to an rmail, or in the broken-batch file after its "Error:" line,
// or the status is 44 and the caller keeps the batch. A status of 33 lets
// the caller delete its copy, so it is only right when the file holds the
// whole unprocessed rest. The one change the file may make to the batch is
// the line feed added after a header line that had none.
//
// Faults a test cannot cause for real (a failing pipe2, spawn, read or pipe
// write) are injected with strace into dovrin alone. Each row records its
// outcome as test properties (--gtest_output=json) for docs/reliability.md.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/process_harness.h"

namespace dovrin::test {
namespace {

constexpr const char* setpriv_path = "/usr/bin/setpriv";
const std::vector<std::string> as_nobody = {setpriv_path, "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

// --- What a row sets up and what it expects ---------------------------------

enum class rest_kind {
  whole,      // the file holds all of the unprocessed rest
  cut_short,  // the file holds a leading part of it (then only 44 is right)
};

constexpr const char* any_header_fault = "Header line corrupted (*)";

enum class notice_kind {
  none,                   // postmaster's rmail got nothing (or was never started)
  sent,                   // the notice, without the write-error piece
  sent_with_write_error,  // the notice with "There was error writing"
  sent_either_way,        // the notice; the write-error piece is not judged
};

enum class failed_mailer_kind {
  not_judged,   // it may have ended by itself, with part of its body
  killed,       // still running when its body stopped short: killed, nothing delivered
  failed,       // it may have read its body whole, but ended failing, so delivered nothing
  failed_late,  // the same, but it was still running after its pause, and dovrin collected it
};

struct expected {
  int status = 0;
  std::size_t delivered = 0;          // leading records handed over whole
  const char* reason = nullptr;       // the file's reason; null: no file at all;
                                      // any_header_fault: whichever the line has
  rest_kind rest = rest_kind::whole;  // how much of the rest the file holds
  const char* message = "";           // standard error besides progress lines
  notice_kind notice = notice_kind::none;
  failed_mailer_kind failed_mailer = failed_mailer_kind::not_judged;
};

struct batch_record {
  std::string addresses;
  std::string body;
};

struct tmpfs_mount {
  std::string path;
  ~tmpfs_mount() { ::umount2(path.c_str(), MNT_DETACH); }
};

struct fault_case {
  scratch_dir scratch;
  mail_setup mail{scratch};
  std::string batch;                  // what dovrin can read as its standard input
  std::vector<batch_record> records;  // the well-formed records the batch starts with
  std::vector<std::pair<std::string, std::string>> extra_env;  // on top of mail.env()
  run_options run;
  std::string saved_dir = mail.base + "/Errors";
  expected want;
  std::string skip;  // why the row cannot run here, if it cannot
  std::function<void(fault_case&)> while_running;
  // Feeds the batch itself, through a pipe, with the row's own steps
  // between its parts (instead of the batch as a file).
  std::function<void(fault_case&, dovrin_run&)> feed;
  std::function<void(fault_case&, const run_result&)> after_run;
  std::function<std::vector<rmail_call>(const fault_case&)> gather;  // instead of recorded_calls
  std::function<void(const std::vector<rmail_call>&)> check_calls;   // besides the table's checks
  std::unique_ptr<tmpfs_mount> mount;  // last, so it is unmounted before the tree goes
};

struct fault_row {
  const char* name;
  const char* survives;
  void (*arrange)(fault_case&);
  expected want;
};

// --- Helpers ----------------------------------------------------------------

void add_record(fault_case& fc, const std::string& addresses, const std::string& body) {
  fc.records.push_back({addresses, body});
  fc.batch += record(addresses, body);
}

// The rest as the file must hold it: unchanged, but for the line feed after
// a first line that had none within its first 4094 bytes or ended the input.
std::string with_added_line_feed(const std::string& rest) {
  std::size_t lf = rest.find('\n');
  if (lf != std::string::npos && lf < longest_header_line) return rest;
  std::size_t cut = std::min(rest.size(), longest_header_line);
  return rest.substr(0, cut) + "\n" + rest.substr(cut);
}

std::vector<std::string> arguments_of(const rmail_call& call) {
  if (call.argv.empty()) return {};
  return std::vector<std::string>(call.argv.begin() + 1, call.argv.end());
}

bool is_postmaster_call(const rmail_call& call) {
  return call.done && arguments_of(call) == std::vector<std::string>{"postmaster"};
}

bool is_regular_file(const std::string& path, off_t* size = nullptr) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (size != nullptr) *size = info.st_size;
  return true;
}

// The broken-batch files: non-empty regular files. What a row plants is
// empty or a symbolic link, and never counts.
std::vector<std::string> saved_files(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : list_dir(dir)) {
    off_t size = 0;
    if (is_regular_file(dir + "/" + name, &size) && size > 0) names.push_back(name);
  }
  return names;
}

// For rows that need an rmail of a particular behaviour: the recording
// stand-in's switches for the mailers whose first address is the rule's
// (process_harness.h); every other mailer records as usual.
void behaving_rmail(fault_case& fc, const std::string& rules) {
  fc.extra_env.push_back({"RMAIL_BY_ADDRESS", rules});
}

// A prefix that runs `plant` in a shell whose process identifier dovrin
// inherits through exec, with $tail set to the part of the broken-batch
// names that follows the candidate character ("k.300" for process 116) and
// $errors to the Errors directory of the run's own $DOVRIN.
std::vector<std::string> planting_prefix(const std::string& plant) {
  return {"/bin/sh", "-c",
          "errors=$DOVRIN/Errors\n"
          "mkdir -p -m 0700 \"$errors\"\n"
          "digits=0123456789abcdefghijklmnopqrstuv\n"
          "digit() { printf '%s' \"$digits\" | cut -c $(($1 + 1)); }\n"
          "p=$$\n"
          "tail=$(digit $((p & 31))).$(digit $(((p >> 5) & 31)))$(digit $(((p >> 10) & 31)))"
          "$(digit $(((p >> 15) & 31)))\n" +
              plant + "\nexec \"$0\" \"$@\"\n"};
}

bool running_as_root() { return ::geteuid() == 0; }

// False, with the reason in `fc.skip`, when the row cannot be set up here;
// the row must then stop before its root-only steps.
bool needs_root_and_setpriv(fault_case& fc) {
  if (!running_as_root())
    fc.skip = "needs root (root ignores modes; the run drops to uid 65534)";
  else if (::access(setpriv_path, X_OK) != 0)
    fc.skip = "needs setpriv";
  return fc.skip.empty();
}

// Where record `index` begins in the translated batch.
std::size_t offset_of_record(const fault_case& fc, std::size_t index) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < index && i < fc.records.size(); ++i) {
    offset += translated(record(fc.records[i].addresses, fc.records[i].body)).size();
  }
  return offset;
}

// The run's environment: the mail set-up's, with the row's own entries
// replacing those of the same name.
void set_environment(fault_case& fc) {
  fc.run.env = fc.mail.env();
  for (const auto& [name, value] : fc.extra_env) {
    auto same = std::find_if(fc.run.env.begin(), fc.run.env.end(),
                             [&name = name](const auto& entry) { return entry.first == name; });
    if (same != fc.run.env.end()) {
      same->second = value;
    } else {
      fc.run.env.emplace_back(name, value);
    }
  }
}

// The traced syscalls of a first run of the same case, in a fresh scratch
// directory of its own, one line each.
std::vector<std::string> probe_calls(const fault_case& fc, const std::string& syscalls,
                                     bool with_paths) {
  fault_case probe;
  probe.run = fc.run;
  probe.extra_env = fc.extra_env;
  set_environment(probe);
  if (probe.run.input.empty()) probe.run.input = fc.batch;
  return traced_calls(probe.run, syscalls, with_paths);
}

// Injects `error` into the `occurrence`th call among `syscalls` that `pick`
// accepts (shown with what each descriptor is open on when `with_paths`). strace counts the calls
// per syscall and per traced process from the exec on, the dynamic loader's (and any sanitizer
// runtime's) included, so the invocation number is taken from a first, traced run of the same case.
// Only dovrin is traced (no -f): with -f every rmail would count its own calls and fail at the same
// number. A prefix the row has already set (a planting shell that execs dovrin) runs under strace
// too, in the probe as in the real run, so its calls count the same in both.
void inject(fault_case& fc, const std::string& syscalls, const std::string& error,
            bool (*pick)(const std::string& line), int occurrence, bool with_paths = false) {
  if (strace_program().empty()) {
    fc.skip = "needs strace (apt-get install -y strace)";
    return;
  }
  if (wrapper_active()) {
    fc.skip = "the wrapper's own system calls would be counted and hit";
    return;
  }
  // LeakSanitizer cannot work under ptrace; a sanitizer build keeps its
  // other checks here, and the untraced rows keep the leak check.
  fc.extra_env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  std::vector<std::string> lines = probe_calls(fc, syscalls, with_paths);
  int seen = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!pick(lines[i]) || ++seen < occurrence) continue;
    const std::string name = lines[i].substr(0, lines[i].find('('));
    std::vector<std::string> prefix = {strace_program(),
                                       "-qq",
                                       "-o",
                                       "/dev/null",
                                       "-e",
                                       "inject=" + name + ":error=" + error +
                                           ":when=" + std::to_string(invocation_number(lines, i))};
    prefix.insert(prefix.end(), fc.run.prefix.begin(), fc.run.prefix.end());
    fc.run.prefix = prefix;
    return;
  }
  ADD_FAILURE() << "the traced run made no call " << occurrence << " of " << syscalls << " to pick";
}

// --- The rows' set-ups --------------------------------------------------------

// The run's PATH.
std::string path_of(const run_options& run) {
  for (const auto& [name, value] : run.env) {
    if (name == "PATH") return value;
  }
  return "";
}

// A good record, the one that fails, and one after it: the failure must keep
// the first delivered and both others in the file.
void around(fault_case& fc, const std::string& failing_address, const std::string& failing_body) {
  add_record(fc, "before@a before@b", patterned_body(300, 1));
  add_record(fc, failing_address, failing_body);
  add_record(fc, "after@c", patterned_body(200, 2));
}

// A good record, then bytes that fail as a header line, then a record that
// must not be delivered after the failure.
void good_then_bad(fault_case& fc, const std::string& bad) {
  add_record(fc, "before@a before@b", patterned_body(300, 1));
  fc.batch += bad + record("after@c", patterned_body(200, 2));
}

void rmail_missing(fault_case& fc) {
  // No rmail while the records are delivered; one appears while the rest is
  // being saved, so postmaster's start finds it.
  const std::string rmail = fc.mail.bin + "/rmail";
  ::unlink(rmail.c_str());
  around(fc, "first@x", "short\n");
  fc.feed = [rmail](fault_case& c, dovrin_run& run) {
    // The one rmail the run could find is gone: none of the system's is
    // along its PATH.
    ASSERT_EQ(rmail_along(path_of(c.run), c.run.cwd.empty() ? c.mail.work : c.run.cwd), "");
    ASSERT_TRUE(run.feed(c.batch));
    ASSERT_TRUE(wait_until(
        [&] { return run.error_output_so_far().find("Can't mail!\n") != std::string::npos; }, 20));
    ASSERT_EQ(::symlink(recording_rmail_path().c_str(), rmail.c_str()), 0);
    run.end_input();
  };
}

void rmail_quits_on_large_body(fault_case& fc) {
  behaving_rmail(fc, "quits-at-once READ_LIMIT=0");
  around(fc, "quits-at-once", patterned_body(1 << 20, 3));
}

void rmail_killed_halfway(fault_case& fc) {
  behaving_rmail(fc, "killed-halfway KILL_AFTER=65536");
  around(fc, "killed-halfway", patterned_body(1 << 20, 4));
}

// A mailer that fails by itself, once the pause after its body is long
// enough for its end to be seen when dovrin looks at it.
void rmail_fails(fault_case& fc, const std::string& behaviour, std::size_t body_size) {
  behaving_rmail(fc,
                 "exits-75-unread READ_LIMIT=0 EXIT_STATUS=75\n"
                 "exits-1-after-reading EXIT_STATUS=1\n"
                 "killed-after-reading KILL_AFTER=2000000000");
  fc.extra_env.push_back({"DOVRIN_TEST_PAUSE_MS", "100"});
  around(fc, behaviour, patterned_body(body_size, 14));
}

void rmail_exits_75_unread(fault_case& fc) { rmail_fails(fc, "exits-75-unread", 2000); }
void rmail_exits_1_after_reading(fault_case& fc) { rmail_fails(fc, "exits-1-after-reading", 2000); }
void rmail_killed_after_reading(fault_case& fc) { rmail_fails(fc, "killed-after-reading", 2000); }
void rmail_exits_1_after_reading_large(fault_case& fc) {
  rmail_fails(fc, "exits-1-after-reading", 256 * 1024);
}
void rmail_killed_after_reading_large(fault_case& fc) {
  rmail_fails(fc, "killed-after-reading", 256 * 1024);
}

// A mailer that reads its whole body and fails a second after its pause
// (the pause steps 100 ms each here), as one whose queue disk fills does:
// the last record, so dovrin meets it at the end of the batch.
void rmail_fails_after_its_pause(fault_case& fc) {
  behaving_rmail(fc, "fails-late LINGER_MS=1000 EXIT_STATUS=1");
  fc.extra_env.push_back({"DOVRIN_TEST_PAUSE_MS", "100"});
  add_record(fc, "before@a before@b", patterned_body(300, 1));
  add_record(fc, "after@c", patterned_body(200, 2));
  add_record(fc, "fails-late", patterned_body(5000, 15));
}

// The message part of the rest (a body read short of its length) meets a
// disk that is full: the file cannot hold the rest, so 44.
void disk_fills_with_the_body(fault_case& fc) {
  if (!running_as_root()) {
    fc.skip = "needs root to mount a small tmpfs";
    return;
  }
  if (::mount("tmpfs", fc.mail.base.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
    fc.skip = "mounting a tmpfs failed";
    return;
  }
  fc.mount.reset(new tmpfs_mount{fc.mail.base});
  fc.batch = header(100'001, "short@a") + patterned_body(100'000, 16);
}

void postmaster_rmail_missing(fault_case& fc) {
  // The rmail goes once the first record is delivered (a mail system being
  // reinstalled): postmaster's start finds none.
  good_then_bad(fc, "bad header\n");
  fc.feed = [](fault_case& c, dovrin_run& run) {
    const std::string first = record(c.records[0].addresses, c.records[0].body);
    ASSERT_TRUE(run.feed(first));
    ASSERT_EQ(recorded_calls(c.mail.records, 1).size(), 1u);
    ASSERT_TRUE(wait_until(
        [&] {
          return run.error_output_so_far().find("dovrin: Regular priority\n") != std::string::npos;
        },
        20));
    ASSERT_EQ(::unlink((c.mail.bin + "/rmail").c_str()), 0);
    ASSERT_EQ(rmail_along(path_of(c.run), c.run.cwd.empty() ? c.mail.work : c.run.cwd), "")
        << "an rmail other than the stand-in is along PATH";
    ASSERT_TRUE(run.feed(c.batch.substr(first.size())));
    run.end_input();
  };
}

void postmaster_rmail_quits(fault_case& fc) {
  behaving_rmail(fc, "postmaster QUIT_AFTER=0");
  good_then_bad(fc, "0000010 zzzz broken checksum\n" + patterned_body(10));
}

void disk_fills(fault_case& fc) {
  if (!running_as_root()) {
    fc.skip = "needs root to mount a small tmpfs";
    return;
  }
  if (::mount("tmpfs", fc.mail.base.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
    fc.skip = "mounting a tmpfs failed";
    return;
  }
  fc.mount.reset(new tmpfs_mount{fc.mail.base});
  good_then_bad(fc, "bad length here\n" + patterned_body(300 * 1024, 5));
}

void base_not_enterable(fault_case& fc) {
  if (!needs_root_and_setpriv(fc)) return;
  ASSERT_EQ(::chmod(fc.scratch.path().c_str(), 0755), 0);  // let uid 65534 reach bin and records
  ASSERT_EQ(::chmod(fc.mail.base.c_str(), 0000), 0);
  // The start directory is the run's own, as a spool directory would be:
  // Errors is made only where nobody else could rename it away.
  const std::string start = fc.scratch / "start";
  make_dir(start, 0755);
  ASSERT_EQ(::chown(start.c_str(), 65534, 65534), 0);
  fc.run.cwd = start;
  fc.run.prefix = as_nobody;
  fc.saved_dir = start + "/Errors";
  good_then_bad(fc, "0000005 abcd \n" + patterned_body(5));
}

void errors_not_creatable(fault_case& fc) {
  if (!needs_root_and_setpriv(fc)) return;
  ASSERT_EQ(::chmod(fc.scratch.path().c_str(), 0755), 0);  // not writable by 65534
  ASSERT_EQ(::chmod(fc.mail.base.c_str(), 0555), 0);
  fc.run.cwd = fc.scratch.path();
  fc.run.prefix = as_nobody;
  good_then_bad(fc, "0000005 abcd \n" + patterned_body(5));
}

void every_name_taken(fault_case& fc) {
  make_dir(fc.saved_dir, 0700);
  fc.run.prefix = planting_prefix(
      "for c in 0 a b c d e f g h i j k l m n o p q r s t u v w x y z; do\n"
      "  : > \"$errors/Er$c$tail\"\n"
      "done");
  good_then_bad(fc, "0000005 abcd \n" + patterned_body(5));
  fc.after_run = [](fault_case& c, const run_result&) {
    std::vector<std::string> names = list_dir(c.saved_dir);
    EXPECT_EQ(names.size(), 27u) << "got " << names.size() << " entries, want the 27 planted";
    for (const std::string& name : names) {
      off_t size = -1;
      EXPECT_TRUE(is_regular_file(c.saved_dir + "/" + name, &size) && size == 0)
          << name << " was changed";
    }
  };
}

void planted_link(fault_case& fc) {
  make_dir(fc.saved_dir, 0700);
  const std::string outside = fc.scratch / "outside";
  write_file(outside, "someone else's file\n", 0644);
  fc.run.prefix = planting_prefix("ln -s '" + outside + "' \"$errors/Er0$tail\"");
  good_then_bad(fc, "0000003 abcd \n");
  fc.after_run = [outside](fault_case& c, const run_result&) {
    EXPECT_EQ(read_file(outside), "someone else's file\n") << "the link was followed";
    std::string link;
    for (const std::string& name : list_dir(c.saved_dir)) {
      struct stat info;
      if (::lstat((c.saved_dir + "/" + name).c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        link = name;
    }
    ASSERT_FALSE(link.empty()) << "the planted link is gone";
    std::vector<std::string> saved = saved_files(c.saved_dir);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], "Era" + link.substr(3))
        << "got the name " << saved[0] << ", want the second candidate";
  };
}

bool tests_the_first_name(const std::string& line) {
  return line.find("\"Er0") != std::string::npos &&
         line.find("AT_SYMLINK_NOFOLLOW") != std::string::npos;
}

void link_planted_after_the_name_test(fault_case& fc) {
  // The link appears between the test for a free name and the creation: the
  // test is told the name is free, and only the creation itself can refuse.
  planted_link(fc);
  inject(fc, "newfstatat,lstat,statx", "ENOENT", tests_the_first_name, 1);
}

void input_is_a_directory(fault_case& fc) { fc.run.input_path = fc.scratch.path(); }

void descriptor_0_closed(fault_case& fc) {
  // The batch is in the file the harness opens, but descriptor 0 is closed
  // before dovrin starts: dovrin must see an empty batch, not some file.
  fc.run.input = record("never@a", "seen\n");
  fc.run.closed_fds = {0};
}

void descriptor_1_closed(fault_case& fc) {
  fc.run.closed_fds = {1};
  good_then_bad(fc, "0000003 abcd \n");
}

void descriptor_3_left_open(fault_case& fc) {
  // The first descriptor above the standard three: a close in the child
  // that started one too high would hand it to every mailer.
  fc.run.prefix = {"/bin/sh", "-c", "exec 3</dev/null; exec \"$0\" \"$@\""};
  good_then_bad(fc, "0000005 abcd \n" + patterned_body(5));
  fc.check_calls = [](const std::vector<rmail_call>& calls) {
    for (const rmail_call& call : calls) {
      EXPECT_EQ(call.fds, (std::vector<int>{0, 1, 2})) << "mailer " << call.pid;
    }
  };
}

void descriptor_2_closed(fault_case& fc) {
  if (wrapper_active()) {
    fc.skip = "valgrind cannot start with descriptor 2 closed (it ends with status 127)";
    return;
  }
  descriptor_1_closed(fc);
  fc.run.closed_fds = {2};
  fc.after_run = [](fault_case& c, const run_result&) {
    for (const std::string& name : saved_files(c.saved_dir)) {
      EXPECT_EQ(read_file(c.saved_dir + "/" + name).find("dovrin:"), std::string::npos)
          << "a progress message went into the broken-batch file";
    }
    for (const rmail_call& call : recorded_calls(c.mail.records)) {
      EXPECT_EQ(call.input.find("dovrin:"), std::string::npos)
          << "a progress message went into a message";
    }
  };
}

void address_space_limited(fault_case& fc) {
  if (memory_is_checked()) {
    fc.skip = "a memory checker changes how much address space a run needs";
    return;
  }
  // Room for dovrin and the stand-in, none for a 10 MB body.
  fc.run.address_space_limit = 12ul << 20;
  good_then_bad(fc, record("big@b", patterned_body(9'999'999, 6)));
}

void ten_outstanding_one_never_ends(fault_case& fc) {
  const std::string release_most = fc.scratch / "release-most";
  const std::string release_last = fc.scratch / "release-last";
  behaving_rmail(fc, "hangs WAIT_FOR=" + release_most + "\nhangs-longest WAIT_FOR=" + release_last);
  add_record(fc, "hangs-longest", patterned_body(50));
  for (int i = 2; i <= 10; ++i)
    add_record(fc, "hangs", patterned_body(50, static_cast<unsigned>(i)));
  add_record(fc, "after-wait@a", patterned_body(60));
  add_record(fc, "after-wait@b", patterned_body(70));

  fc.while_running = [release_most, release_last](fault_case& c) {
    // Ten started and all hanging: dovrin must start no eleventh.
    auto started = [&c] {
      std::size_t n = 0;
      for (const std::string& name : list_dir(c.mail.records)) {
        if (::access((c.mail.records + "/" + name + "/policy").c_str(), F_OK) == 0) ++n;
      }
      return n;
    };
    EXPECT_TRUE(wait_until([&] { return started() >= 10; }, 20))
        << "got " << started() << " started";
    // dovrin is the hanging mailers' parent. Blocked in its wait with ten
    // children, it cannot start an eleventh until one ends.
    const std::vector<std::string> names = list_dir(c.mail.records);
    const long dovrin = names.empty() ? 0 : parent_of(std::stol(names[0]));
    EXPECT_TRUE(dovrin > 0 && wait_until_waiting_for_child(dovrin, 20))
        << "dovrin never waits for a child";
    EXPECT_EQ(children_of(dovrin).size(), 10u);
    EXPECT_EQ(list_dir(c.mail.records).size(), 10u)
        << "an eleventh rmail started while ten were outstanding";
    write_file(release_most, "");
    // The last two delivered, and the first still hanging: the batch is
    // not delivered until its mailer has ended, so dovrin waits for it.
    EXPECT_TRUE(wait_until([&] { return started() >= 12; }, 20));
    std::vector<rmail_call> calls = recorded_calls(c.mail.records, c.records.size() - 1);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const rmail_call& call) { return !call.done; }),
              1)
        << "want the first rmail alone still running";
    EXPECT_TRUE(wait_until_waiting_for_child(dovrin, 20))
        << "dovrin did not wait at the end of the batch";
    EXPECT_EQ(parent_of(dovrin), ::getpid()) << "dovrin ended with a mailer still running";
    write_file(release_last, "");
  };
}

void ten_thousand_empty_records(fault_case& fc) {
  // Each record takes at least two process identifiers (its rmail and the
  // pacing thread); with pid_max at 32768 and other work on the machine a
  // run wraps around, and the recording stand-in, which names its record
  // after its process identifier, loses a call whose number comes round
  // again. This stand-in appends one line per call instead.
  const std::string log = fc.scratch / "calls.log";
  ::unlink((fc.mail.bin + "/rmail").c_str());
  write_file(fc.mail.bin + "/rmail",
             "#!/bin/sh\nprintf '%s %s\\n' \"$*\" \"$(/usr/bin/wc -c)\" >> \"$RMAIL_LOG\"\n", 0755);
  fc.extra_env = {{"RMAIL_LOG", log}};
  fc.run.timeout_seconds = 120;
  for (int i = 0; i < 10'000; ++i) add_record(fc, std::string("r").append(std::to_string(i)), "");
  fc.gather = [log](const fault_case& c) {
    auto lines = [&log] {
      return lines_of(::access(log.c_str(), F_OK) == 0 ? read_file(log) : "");
    };
    wait_until([&] { return lines().size() >= c.records.size(); }, 20);
    std::vector<rmail_call> calls;
    for (const std::string& line : lines()) {
      rmail_call call;
      call.done = true;
      const std::size_t space = line.rfind(' ');
      call.argv = {"rmail"};
      for (const std::string& word : words_of(line.substr(0, space))) call.argv.push_back(word);
      call.input.assign(std::strtoul(line.c_str() + space + 1, nullptr, 10), '?');
      calls.push_back(call);
    }
    return calls;
  };
}

void largest_body(fault_case& fc) {
  add_record(fc, "big@a", patterned_body(9'999'999, 7));
  add_record(fc, "after@b", "after\n");
}

void header_line_of_100_kb(fault_case& fc) {
  good_then_bad(fc, "0000001 abcd " + std::string(100'000, 'x') + "\n");
}

void random_bytes(fault_case& fc, unsigned seed, bool without_ctrl_z, bool after_a_record) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  if (after_a_record) add_record(fc, "before@a", patterned_body(100));
  for (int i = 0; i < 64 * 1024; ++i) {
    int c = byte(generator);
    if (without_ctrl_z && c == 26) c = 27;
    fc.batch += static_cast<char>(c);
  }
  // A byte 26 right after the records ends the batch there: status 0.
  if (translated(fc.batch).size() == offset_of_record(fc, fc.records.size())) {
    fc.want = expected{0, fc.records.size()};
  }
}

void random_bytes_seed_1(fault_case& fc) { random_bytes(fc, 1, false, false); }
void random_bytes_seed_2_no_ctrl_z(fault_case& fc) { random_bytes(fc, 2, true, false); }
void random_bytes_seed_3_after_a_record(fault_case& fc) { random_bytes(fc, 3, true, true); }

bool any_call(const std::string&) { return true; }
bool spawns(const std::string& line) { return line.find("CLONE_VFORK") != std::string::npos; }
bool reads_the_batch(const std::string& line) { return line.rfind("read(0,", 0) == 0; }
bool writes_a_pipe(const std::string& line) {
  return line.rfind("write(", 0) == 0 && line.rfind("write(1,", 0) != 0 &&
         line.rfind("write(2,", 0) != 0;
}

void pipe2_emfile(fault_case& fc) {
  around(fc, "second@x", patterned_body(100, 8));
  inject(fc, "pipe2", "EMFILE", any_call, 2);
}

void spawn_fails(fault_case& fc) {
  around(fc, "second@x", patterned_body(100, 9));
  inject(fc, "clone,clone3", "EAGAIN", spawns, 2);
}

void read_eio_mid_batch(fault_case& fc) {
  // Bodies larger than the stream's buffer: the fourth read of the batch
  // falls inside the second record.
  add_record(fc, "first@a", patterned_body(100'000, 10));
  add_record(fc, "second@b", patterned_body(100'000, 11));
  add_record(fc, "third@c", patterned_body(300, 12));
  inject(fc, "read", "EIO", reads_the_batch, 4);
}

void pipe_write_enospc(fault_case& fc) {
  around(fc, "second@x", patterned_body(100, 13));
  inject(fc, "write", "ENOSPC", writes_a_pipe, 2);
}

// The three flushes before postmaster is told: the base directory after a
// new Errors is made in it, Errors after the file is created, the file.
bool flushes_the_base(const std::string& line) { return line.find("/base>)") != std::string::npos; }
bool flushes_errors(const std::string& line) {
  return line.find("/base/Errors>)") != std::string::npos;
}
bool flushes_the_file(const std::string& line) {
  return line.find("/base/Errors/Er") != std::string::npos;
}

void base_flush_fails(fault_case& fc) {
  good_then_bad(fc, "0000010 zzzz bad checksum\n" + patterned_body(10));
  inject(fc, "fsync", "EIO", flushes_the_base, 1, true);
}

void errors_flush_fails(fault_case& fc) {
  good_then_bad(fc, "0000010 zzzz bad checksum\n" + patterned_body(10));
  inject(fc, "fsync", "EIO", flushes_errors, 1, true);
}

void file_flush_fails(fault_case& fc) {
  good_then_bad(fc, "0000010 zzzz bad checksum\n" + patterned_body(10));
  inject(fc, "fsync", "EIO", flushes_the_file, 1, true);
}

// --- The table ------------------------------------------------------------------

using rk = rest_kind;
using nk = notice_kind;
using fm = failed_mailer_kind;

const fault_row rows[] = {
    {"rmail_missing",
     "nothing delivered; the whole batch saved with Can't send; postmaster told",
     rmail_missing,
     {33, 0, "Can't send", rk::whole, "Can't mail!\n", nk::sent}},
    {"rmail_quits_at_once_on_large_body",
     "the record before delivered; the 1 MiB body and the record after saved whole",
     rmail_quits_on_large_body,
     {33, 1, "Can't send", rk::whole, "", nk::sent}},
    {"rmail_killed_halfway",
     "the record before delivered; the killed record and the one after saved whole",
     rmail_killed_halfway,
     {33, 1, "Can't send", rk::whole, "", nk::sent}},
    {"rmail_exits_75_unread_on_small_body",
     "the record before delivered; the record whose rmail exited 75 before reading, and the one "
     "after, saved whole",
     rmail_exits_75_unread,
     {33, 1, "Can't send", rk::whole, "", nk::sent, fm::failed}},
    {"rmail_exits_1_after_reading_small_body",
     "the record before delivered; the record whose rmail read it and exited 1, and the one "
     "after, saved whole",
     rmail_exits_1_after_reading,
     {33, 1, "Can't send", rk::whole, "", nk::sent, fm::failed}},
    {"rmail_killed_after_reading_small_body",
     "the record before delivered; the record whose rmail was killed after reading it, and the "
     "one after, saved whole",
     rmail_killed_after_reading,
     {33, 1, "Can't send", rk::whole, "", nk::sent, fm::failed}},
    {"rmail_exits_1_after_reading_large_body",
     "the record before delivered; the 256 KiB record whose rmail read it and exited 1, and the "
     "one after, saved whole",
     rmail_exits_1_after_reading_large,
     {33, 1, "Can't send", rk::whole, "", nk::sent, fm::failed}},
    {"rmail_killed_after_reading_large_body",
     "the record before delivered; the 256 KiB record whose rmail was killed after reading it, "
     "and the one after, saved whole",
     rmail_killed_after_reading_large,
     {33, 1, "Can't send", rk::whole, "", nk::sent, fm::failed}},
    {"postmaster_rmail_missing",
     "the record before delivered; the rest saved whole; status 44",
     postmaster_rmail_missing,
     {44, 1, "Header line corrupted (bad length)", rk::whole, "Can't mail to postmaster!\n",
      nk::none}},
    {"postmaster_rmail_quits_early",
     "the record before delivered; the rest saved whole; status 33",
     postmaster_rmail_quits,
     {33, 1, "Header line corrupted (bad checksum field)", rk::whole, "", nk::none}},
    {"rmail_exits_1_after_its_pause",
     "the records before delivered; the last one's rmail reads it whole and exits 1 a second "
     "after its pause: dovrin waits for it at the end of the batch and saves that record whole",
     rmail_fails_after_its_pause,
     {33, 2, "Can't send", rk::whole, "", nk::sent, fm::failed_late}},
    {"disk_fills_with_the_body_read",
     "a body read short of its length, 100,000 bytes, does not fit a 64 KiB disk: status 44 "
     "and the notice says the write failed",
     disk_fills_with_the_body,
     {44, 0, "Can't read data", rk::cut_short, "", nk::sent_with_write_error}},
    {"disk_fills_while_saving",
     "the record before delivered; as much of the rest as fits saved; status 44 keeps the batch "
     "with the caller",
     disk_fills,
     {44, 1, "Header line corrupted (bad length)", rk::cut_short, "", nk::sent_with_write_error}},
    {"base_not_enterable",
     "the record before delivered; the rest saved in Errors below the start directory",
     base_not_enterable,
     {33, 1, "Header line corrupted (no dest address)", rk::whole, "", nk::sent}},
    {"errors_not_creatable",
     "the record before delivered; nothing saved, nothing overwritten; status 44",
     errors_not_creatable,
     {44, 1, nullptr, rk::whole, "Can't save broken batch!\n", nk::none}},
    {"every_name_taken",
     "the record before delivered; all 27 files untouched; status 44",
     every_name_taken,
     {44, 1, nullptr, rk::whole, "Can't save broken batch!\n", nk::none}},
    {"planted_link_at_first_name",
     "the record before delivered; the link's target untouched; the rest saved under the next name",
     planted_link,
     {33, 1, "Header line corrupted (no dest address)", rk::whole, "", nk::sent}},
    {"input_is_a_directory",
     "nothing delivered; a read error is never reported as a batch saved (status 44)",
     input_is_a_directory,
     {44, 0, "Can't read data", rk::cut_short, "", nk::sent_either_way}},
    {"descriptor_0_closed",
     "an empty batch: nothing delivered, nothing saved, status 0",
     descriptor_0_closed,
     {0, 0, nullptr, rk::whole, "", nk::none}},
    {"descriptor_1_closed",
     "the record before delivered; the rest saved whole",
     descriptor_1_closed,
     {33, 1, "Header line corrupted (no dest address)", rk::whole, "", nk::sent}},
    {"descriptor_3_left_open",
     "the record before delivered; the rest saved whole; no mailer, postmaster's included, has the "
     "caller's descriptor 3",
     descriptor_3_left_open,
     {33, 1, "Header line corrupted (no dest address)", rk::whole, "", nk::sent}},
    {"descriptor_2_closed",
     "the record before delivered exactly; the rest saved whole; no message lands in mail or file",
     descriptor_2_closed,
     {33, 1, "Header line corrupted (no dest address)", rk::whole, "", nk::sent}},
    {"address_space_limit",
     "the record before delivered; the unread 10 MB body and the rest saved whole",
     address_space_limited,
     {33, 1, "Header line corrupted (Out of memory)", rk::whole, "", nk::sent}},
    {"ten_outstanding_one_never_ends",
     "dovrin waits with ten outstanding, goes on once one ends, and at the end of the batch "
     "waits for the last before it says 0",
     ten_outstanding_one_never_ends,
     {0, 12, nullptr, rk::whole, "", nk::none}},
    {"ten_thousand_empty_records",
     "all 10,000 delivered, each with its address and an empty body",
     ten_thousand_empty_records,
     {0, 10'000, nullptr, rk::whole, "", nk::none}},
    {"body_of_9999999_bytes",
     "the 9,999,999-byte body delivered byte for byte, and the record after it",
     largest_body,
     {0, 2, nullptr, rk::whole, "", nk::none}},
    {"header_line_of_100_kb",
     "the record before delivered; the whole line and the rest saved",
     header_line_of_100_kb,
     {33, 1, "Header line corrupted (missing newline)", rk::whole, "", nk::sent}},
    {"random_bytes_seed_1",
     "the translated input saved whole from the failing line on",
     random_bytes_seed_1,
     {33, 0, any_header_fault, rk::whole, "", nk::sent}},
    {"random_bytes_seed_2_no_ctrl_z",
     "all 64 KiB, without their CRs, saved whole",
     random_bytes_seed_2_no_ctrl_z,
     {33, 0, any_header_fault, rk::whole, "", nk::sent}},
    {"random_bytes_seed_3_after_a_record",
     "the record delivered; the random rest saved whole",
     random_bytes_seed_3_after_a_record,
     {33, 1, any_header_fault, rk::whole, "", nk::sent}},
    {"strace_pipe2_emfile",
     "the record before delivered; the failed one and the one after saved whole",
     pipe2_emfile,
     {33, 1, "Can't send", rk::whole, "Can't mail!\n", nk::sent}},
    {"strace_spawn_fails",
     "the record before delivered; the failed one and the one after saved whole",
     spawn_fails,
     {33, 1, "Can't send", rk::whole, "Can't mail!\n", nk::sent}},
    {"strace_read_eio_mid_batch",
     "the first record delivered; what arrived saved; status 44, since the rest was never read",
     read_eio_mid_batch,
     {44, 1, "Can't read data", rk::cut_short, "", nk::sent_either_way}},
    {"strace_pipe_write_enospc",
     "the record before delivered; its mailer killed, nothing of it delivered; the failed one and "
     "the one after saved whole",
     pipe_write_enospc,
     {33, 1, "Can't send", rk::whole, "", nk::sent, fm::killed}},
    {"strace_fsync_of_the_base_after_a_new_errors_fails",
     "the record before delivered; the rest saved whole; a write error, so status 44",
     base_flush_fails,
     {44, 1, "Header line corrupted (bad checksum field)", rk::whole, "",
      nk::sent_with_write_error}},
    {"strace_fsync_of_errors_fails",
     "the record before delivered; the rest saved whole; a write error, so status 44",
     errors_flush_fails,
     {44, 1, "Header line corrupted (bad checksum field)", rk::whole, "",
      nk::sent_with_write_error}},
    {"strace_fsync_of_the_file_fails",
     "the record before delivered; the rest saved whole; a write error, so status 44",
     file_flush_fails,
     {44, 1, "Header line corrupted (bad checksum field)", rk::whole, "",
      nk::sent_with_write_error}},
    {"strace_link_planted_after_the_name_test",
     "the record before delivered; the link's target untouched; the rest saved under the next name",
     link_planted_after_the_name_test,
     {33, 1, "Header line corrupted (no dest address)", rk::whole, "", nk::sent}},
};

// --- The test -----------------------------------------------------------------------

struct outcome {
  std::size_t whole = 0;  // records delivered whole
  std::string saved;      // the broken-batch file's name, or empty
  std::string reason;     // the reason its first line gives
  std::string rest;       // the file after its first line
  std::string unprocessed;
};

// The leading records whole, then at most the failed one, and only in part.
// Calls are matched to records by their arguments and input, not by the
// order of their process identifiers: with pid_max at 32768 a run of
// thousands of children (and a pacing thread per record) wraps around.
void check_deliveries(const fault_case& fc, const std::vector<rmail_call>& deliveries,
                      outcome& out) {
  const expected& want = fc.want;
  using call_key = std::pair<std::vector<std::string>, std::string>;  // arguments, input
  std::map<call_key, std::size_t> finished;
  for (const rmail_call& call : deliveries) {
    if (call.done) ++finished[{arguments_of(call), call.input}];
  }
  // A mailer that read its body whole and then failed delivered nothing:
  // its call is the failed record's, not a delivery.
  const rmail_call* failed_whole = nullptr;
  const bool failed_whole_wanted = want.failed_mailer == failed_mailer_kind::failed ||
                                   want.failed_mailer == failed_mailer_kind::failed_late;
  if (failed_whole_wanted && want.delivered < fc.records.size()) {
    const batch_record& failing = fc.records[want.delivered];
    for (const rmail_call& call : deliveries) {
      if (call.done && arguments_of(call) == words_of(failing.addresses) &&
          call.input == failing.body) {
        failed_whole = &call;
        --finished[{arguments_of(call), call.input}];
        break;
      }
    }
  }
  for (const batch_record& wanted : fc.records) {
    auto match = finished.find({words_of(wanted.addresses), wanted.body});
    if (match == finished.end() || match->second == 0) break;
    --match->second;
    ++out.whole;
  }
  EXPECT_EQ(out.whole, want.delivered)
      << "got " << out.whole << " records delivered whole, want " << want.delivered;
  std::vector<const rmail_call*> others;
  for (const rmail_call& call : deliveries) {
    if (!call.done || &call == failed_whole) {
      others.push_back(&call);
      continue;
    }
    auto left = finished.find({arguments_of(call), call.input});
    if (left->second > 0) {
      --left->second;
      others.push_back(&call);
    }
  }
  EXPECT_LE(others.size(), 1u) << "rmail was started after the failed record";
  if (others.empty() || want.delivered >= fc.records.size()) return;
  const rmail_call& failed = *others[0];
  const batch_record& failed_record = fc.records[want.delivered];
  if (!failed.done) return;  // killed before it could record anything
  EXPECT_EQ(arguments_of(failed), words_of(failed_record.addresses));
  if (&failed != failed_whole) {
    EXPECT_LT(failed.input.size(), failed_record.body.size())
        << "the failed record reached rmail whole";
  }
  EXPECT_TRUE(bytes_equal(failed.input, failed_record.body.substr(0, failed.input.size())));
}

// The file against the unprocessed rest: whole, or a leading part of it.
void check_saved(const fault_case& fc, int status, outcome& out) {
  const expected& want = fc.want;
  out.unprocessed = translated(fc.batch).substr(offset_of_record(fc, want.delivered));
  std::vector<std::string> saved = saved_files(fc.saved_dir);
  if (want.reason == nullptr) {
    EXPECT_TRUE(saved.empty()) << "got a broken-batch file " << (saved.empty() ? "" : saved[0]);
    return;
  }
  ASSERT_EQ(saved.size(), 1u) << "got " << saved.size() << " broken-batch files in "
                              << fc.saved_dir;
  out.saved = saved[0];
  const std::string path = fc.saved_dir + "/" + out.saved;
  const std::string content = read_file(path);
  const std::size_t lf = content.find('\n');
  ASSERT_NE(lf, std::string::npos) << "the file has no first line";
  out.reason = content.substr(7, lf - 7);
  out.rest = content.substr(lf + 1);
  EXPECT_EQ(content.substr(0, 7), "Error: ");
  if (want.reason == std::string(any_header_fault)) {
    EXPECT_EQ(out.reason.rfind("Header line corrupted (", 0), 0u)
        << "got the reason " << out.reason;
  } else {
    EXPECT_EQ(out.reason, want.reason);
  }

  const std::string want_rest = with_added_line_feed(out.unprocessed);
  if (want.rest == rest_kind::whole) {
    EXPECT_TRUE(bytes_equal(out.rest, want_rest));
  } else {
    // A header line cut short by the failure gets its line feed added.
    std::string kept = out.rest;
    if (!kept.empty() && kept.back() == '\n' &&
        out.unprocessed.compare(0, kept.size(), kept) != 0) {
      kept.pop_back();
    }
    EXPECT_LE(kept.size(), out.unprocessed.size());
    EXPECT_TRUE(bytes_equal(kept, out.unprocessed.substr(0, kept.size())));
  }
  if (status == 33) {
    EXPECT_EQ(out.rest.size(), want_rest.size())
        << "status 33 tells the caller the batch is kept, but "
        << want_rest.size() - std::min(want_rest.size(), out.rest.size())
        << " bytes of the unprocessed rest are not in the file";
  }
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "got mode " << std::oct << (info.st_mode & 0777);
}

// The notice names the reason and the file, and says whether writing failed.
void check_notice(const fault_case& fc, const std::vector<rmail_call>& postmaster,
                  const outcome& out) {
  const expected& want = fc.want;
  if (want.notice == notice_kind::none) {
    EXPECT_TRUE(postmaster.empty()) << "postmaster got a notice";
    return;
  }
  ASSERT_EQ(postmaster.size(), 1u) << "got " << postmaster.size() << " notices, want 1";
  if (out.saved.empty()) return;
  const std::string& notice = postmaster[0].input;
  const std::string names = "ERROR: " + out.reason + ".\nBatch saved in " + out.saved + "\n\n";
  EXPECT_NE(notice.find(names), std::string::npos)
      << "got the notice \"" << printable(notice) << "\"";
  const bool says_write_error =
      notice.find("There was error writing " + out.saved) != std::string::npos;
  if (want.notice == notice_kind::sent) {
    EXPECT_FALSE(says_write_error) << "the notice reports a write error";
  }
  if (want.notice == notice_kind::sent_with_write_error) {
    EXPECT_TRUE(says_write_error) << "the notice does not report the write error";
  }
}

// The failed record's mailer, still running when its body stopped short,
// was killed and delivered nothing: it never finished its record. dovrin
// collects the mailers of the records it handed over, and the killed one,
// before it saves the rest; those it let go uncollected (one seen failed at
// the end of its pause, postmaster's) come to the harness, and any that
// does must have ended as the row says. The mailers that finished (the
// records before, postmaster) were left to exit.
void check_failed_mailer(const fault_case& fc, const std::vector<rmail_call>& deliveries,
                         const std::vector<rmail_call>& postmaster) {
  const expected& want = fc.want;
  if (want.failed_mailer == failed_mailer_kind::not_judged) return;
  ASSERT_LT(want.delivered, fc.records.size());
  const std::vector<std::string> failed_arguments = words_of(fc.records[want.delivered].addresses);
  const std::map<long, process_end> ends = collect_leftovers();
  for (const auto& [pid, end] : ends) {
    EXPECT_FALSE(end.killed_by_harness) << "mailer " << pid << " was still running";
  }
  if (want.failed_mailer == failed_mailer_kind::failed_late) {
    // Collected by dovrin itself, as every mailer of a record is once it
    // outlives its pause: only postmaster's is left, and it ended well.
    for (const auto& [pid, end] : ends) {
      EXPECT_TRUE(end.exited && end.code == 0) << "mailer " << pid << " ended failing";
    }
    EXPECT_EQ(ends.size(), postmaster.size()) << "want postmaster's mailer alone left";
    return;
  }
  if (want.failed_mailer == failed_mailer_kind::failed) {
    // The failed record's mailer ended failing by itself, and dovrin let it
    // go uncollected; every other one seen (postmaster's) ended well.
    std::size_t failing = 0;
    for (const auto& [pid, end] : ends) {
      if (!end.exited || end.code != 0) ++failing;
    }
    EXPECT_EQ(failing, 1u) << "want the failed record's mailer alone ended failing";
    EXPECT_EQ(ends.size(), 1 + postmaster.size())
        << "want the failed one's mailer and postmaster's left to the harness";
    return;
  }
  const rmail_call* failed = nullptr;
  for (const rmail_call& call : deliveries) {
    if (!call.done) {
      EXPECT_EQ(failed, nullptr) << "more than one mailer did not finish";
      failed = &call;
      continue;
    }
    EXPECT_NE(arguments_of(call), failed_arguments)
        << "the failed record reached a mailer that was not killed";
  }
  // Killed at once, it may not have got as far as making its record; one
  // that did never saw its input end.
  if (failed != nullptr && ends.count(failed->pid) != 0) {
    const process_end& end = ends.at(failed->pid);
    EXPECT_TRUE(!end.exited && end.code == SIGKILL) << "the failed record's mailer ended otherwise";
  }
  for (const rmail_call& call : postmaster) {
    auto end = ends.find(call.pid);
    ASSERT_NE(end, ends.end()) << "postmaster's mailer was not seen to end";
    EXPECT_TRUE(end->second.exited && end->second.code == 0);
  }
}

// gtest names a failing row by this, not by its bytes.
void PrintTo(const fault_row& row, std::ostream* out) { *out << row.name; }

class fault : public ::testing::TestWithParam<fault_row> {};

// The calls once the expected ones have finished: the deliveries, and the
// notice, which may still be on its way when a failed call has finished.
std::vector<rmail_call> settled_calls(const fault_case& fc) {
  if (fc.gather) return fc.gather(fc);
  const std::size_t notices = fc.want.notice == notice_kind::none ? 0 : 1;
  std::vector<rmail_call> calls = recorded_calls(fc.mail.records, fc.want.delivered + notices);
  if (notices == 0) return calls;
  wait_until(
      [&] {
        return std::any_of(calls.begin(), calls.end(), is_postmaster_call) ||
               (calls = recorded_calls(fc.mail.records), false);
      },
      20);
  return calls;
}

// Catches a fault of the table after which what its row names does not survive, or a byte of the
// batch is neither delivered, nor saved, nor left with the caller by status 44.
TEST_P(fault, survives) {
  const fault_row& row = GetParam();
  SCOPED_TRACE(std::string(row.name) + ": " + row.survives);
  fault_case fc;
  fc.want = row.want;
  ASSERT_NO_FATAL_FAILURE(row.arrange(fc));
  if (!fc.skip.empty()) GTEST_SKIP() << fc.skip;
  set_environment(fc);
  if (fc.run.input.empty()) fc.run.input = fc.batch;

  run_result got;
  if (fc.feed) {
    fc.run.test_feeds_input = true;
    dovrin_run running(fc.run);
    fc.feed(fc, running);
    got = running.wait();
  } else if (fc.while_running) {
    auto running = std::async(std::launch::async, [&fc] { return run_dovrin(fc.run); });
    fc.while_running(fc);
    got = running.get();
  } else {
    got = run_dovrin(fc.run);
  }
  if (fc.after_run) fc.after_run(fc, got);

  const expected& want = fc.want;
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.signal, 0) << "dovrin was ended by a signal";
  EXPECT_EQ(got.status, want.status) << "got status " << got.status << ", want " << want.status;
  EXPECT_EQ(got.output, "") << "dovrin wrote to standard output";
  EXPECT_EQ(without_progress(got.error_output), want.message)
      << "got standard error \"" << printable(got.error_output.substr(0, 400)) << "\"";

  std::vector<rmail_call> deliveries;
  std::vector<rmail_call> postmaster;
  const std::vector<rmail_call> calls = settled_calls(fc);
  for (const rmail_call& call : calls) {
    (is_postmaster_call(call) ? postmaster : deliveries).push_back(call);
  }
  if (fc.check_calls) fc.check_calls(calls);
  outcome out;
  check_deliveries(fc, deliveries, out);
  check_saved(fc, got.status, out);
  check_notice(fc, postmaster, out);
  check_failed_mailer(fc, deliveries, postmaster);

  RecordProperty("exit_status", got.status);
  RecordProperty("delivered",
                 std::to_string(out.whole) + " of " + std::to_string(fc.records.size()));
  RecordProperty("saved", out.saved.empty() ? std::string("nothing") : out.saved);
  RecordProperty("saved_bytes", static_cast<int>(out.rest.size()));
  RecordProperty("unprocessed_bytes", static_cast<int>(out.unprocessed.size()));
  RecordProperty("seconds", std::to_string(got.seconds));
}

INSTANTIATE_TEST_SUITE_P(fault_table, fault, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<fault_row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace dovrin::test
