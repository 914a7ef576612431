// The operator's log as a real receiver gets it: dovrin runs in a private
// mount namespace whose /dev/log is a datagram socket this test bound in
// its scratch folder, and each datagram is read back and checked for its
// priority, dovrin's tag and process id, and every fact the line must give.
// Runs with nothing listening on /dev/log must behave exactly as runs with
// the receiver. Needs root (for the namespace); skips otherwise.
//
// The host is left alone: /dev is covered, inside the namespace only, by an
// overlay whose upper layer is in the scratch folder, so /dev/log can be
// made, replaced or removed there whether or not the host has one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process_harness.h"

namespace dovrin::test {
namespace {

using environment = std::vector<std::pair<std::string, std::string>>;

constexpr int mail_info = 2 * 8 + 6;     // LOG_MAIL | LOG_INFO
constexpr int mail_warning = 2 * 8 + 4;  // LOG_MAIL | LOG_WARNING
constexpr int setup_failed = 125;        // the namespace script's own failure

std::string first_executable(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// A bound datagram socket; `take` returns what has arrived so far.
class log_receiver {
 public:
  explicit log_receiver(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind " + path);
    }
  }
  ~log_receiver() { close(); }
  log_receiver(const log_receiver&) = delete;
  log_receiver& operator=(const log_receiver&) = delete;

  // The socket file stays, with nothing listening on it.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::vector<std::string> take() {
    std::vector<std::string> got;
    static char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// What /dev/log is inside the namespace.
enum class log_socket { receiver, nobody_listening, absent };

const char* name_of(log_socket mode) {
  switch (mode) {
    case log_socket::receiver:
      return "receiver";
    case log_socket::nobody_listening:
      return "socket nobody listens on";
    case log_socket::absent:
      return "no /dev/log";
  }
  return "?";
}

// The address-space limit is set last, for dovrin alone: unshare, sh and
// mount need more than dovrin does.
const char namespace_script[] = R"(sock=$1; mode=$2; dir=$3; mount=$4; rm=$5; kib=$6; shift 6
"$mount" -t overlay overlay -o "lowerdir=/dev,upperdir=$dir/upper,workdir=$dir/work" /dev || exit 125
"$rm" -f /dev/log || exit 125
if [ "$mode" != absent ]; then
  : > /dev/log && "$mount" --bind "$sock" /dev/log || exit 125
fi
if [ "$kib" != 0 ]; then ulimit -v "$kib" || exit 125; fi
exec "$@")";

struct log_entry {
  int priority = -1;
  long pid = -1;
  std::string message;
};

// Splits "<PRI>Mmm dd hh:mm:ss dovrin[PID]: message"; fails the test on
// anything else.
log_entry parse(const std::string& datagram) {
  log_entry entry;
  const std::size_t end = datagram.find("]: ");
  static const std::regex head(
      R"(<(\d+)>[A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d dovrin\[(\d+)\]: )");
  std::smatch parts;
  const std::string prefix = datagram.substr(0, end == std::string::npos ? 0 : end + 3);
  if (end == std::string::npos || !std::regex_match(prefix, parts, head)) {
    ADD_FAILURE() << "not a syslog line tagged dovrin[pid]: " << ::testing::PrintToString(datagram);
    return entry;
  }
  entry.priority = std::stoi(parts[1]);
  entry.pid = std::stol(parts[2]);
  entry.message = datagram.substr(end + 3);
  return entry;
}

struct logged_run {
  run_result result;
  long pid = -1;
  std::vector<log_entry> lines;
};

// Runs dovrin with /dev/log set up as `mode`; `during` acts while it runs.
// Every datagram must come from dovrin's process and be one line of
// printable text.
logged_run run_logged(const scratch_dir& scratch, run_options run, log_socket mode,
                      const std::function<void(const dovrin_run&)>& during = {}) {
  static int count = 0;
  const std::string dir = scratch / ("log-namespace-" + std::to_string(++count));
  make_dir(dir, 0700);
  make_dir(dir + "/upper", 0755);
  make_dir(dir + "/work", 0755);
  const std::string socket_path = dir + "/log.sock";
  log_receiver receiver(socket_path);
  if (mode != log_socket::receiver) receiver.close();

  run.prefix = {first_executable({"/usr/bin/unshare", "/bin/unshare"}),
                "-m",
                "--propagation",
                "private",
                "/bin/sh",
                "-c",
                namespace_script,
                "sh",
                socket_path,
                mode == log_socket::absent ? "absent" : "socket",
                dir,
                first_executable({"/usr/bin/mount", "/bin/mount"}),
                first_executable({"/usr/bin/rm", "/bin/rm"}),
                std::to_string(run.address_space_limit / 1024)};
  run.address_space_limit = 0;
  logged_run got;
  dovrin_run running(run);
  got.pid = running.pid();
  if (during) during(running);
  got.result = running.wait();
  if (got.result.status == setup_failed) {
    ADD_FAILURE() << "the namespace could not be set up: " << got.result.error_output;
  }
  for (const std::string& datagram : receiver.take()) {
    for (char c : datagram) {
      const unsigned char byte = static_cast<unsigned char>(c);
      if (byte < 32 || byte > 126) {
        ADD_FAILURE() << "byte " << static_cast<int>(byte) << " in "
                      << ::testing::PrintToString(datagram);
        break;
      }
    }
    log_entry entry = parse(datagram);
    EXPECT_EQ(entry.pid, got.pid) << datagram;
    got.lines.push_back(entry);
  }
  return got;
}

// Empty when the namespace with a receiver can be made here, else why not.
std::string why_no_namespace() {
  if (::geteuid() != 0) return "needs root for a private mount namespace";
  if (first_executable({"/usr/bin/unshare", "/bin/unshare"}).empty() ||
      first_executable({"/usr/bin/mount", "/bin/mount"}).empty() ||
      first_executable({"/usr/bin/rm", "/bin/rm"}).empty()) {
    return "unshare, mount or rm not found";
  }
  static const std::string why = [] {
    scratch_dir scratch;
    if (scratch.path().find_first_of(",:") != std::string::npos) {
      return std::string("scratch path unfit for overlay options");
    }
    run_options run;
    run.binary = first_executable({"/usr/bin/true", "/bin/true"});
    logged_run got = run_logged(scratch, run, log_socket::receiver);
    if (got.result.status != 0) {
      return "unshare/overlay/bind mount failed (status " + std::to_string(got.result.status) +
             "): " + got.result.error_output;
    }
    return std::string();
  }();
  return why;
}

#define SKIP_WITHOUT_NAMESPACE()                \
  do {                                          \
    const std::string why = why_no_namespace(); \
    if (!why.empty()) GTEST_SKIP() << why;      \
  } while (false)

void expect_lines(const logged_run& got, const std::vector<std::pair<int, std::string>>& want) {
  ASSERT_EQ(got.lines.size(), want.size()) << "stderr: " << got.result.error_output;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got.lines[i].priority, want[i].first) << "line " << i;
    EXPECT_EQ(got.lines[i].message, want[i].second) << "line " << i;
  }
}

// Standard error of `records` delivered records: the pause messages of each.
std::string paced(std::size_t records) { return repeat(pacing_lines(), records); }

// Catches a clean batch's log line missing, not at mail.info, or wrong in its records, bytes or
// sender.
TEST(operator_log, clean_batch_gives_records_bytes_and_sender) {
  SKIP_WITHOUT_NAMESPACE();
  const std::string two = record("alice", "hello\n") + record("bob carol", "second body\n");
  struct clean_case {
    const char* name;
    std::string input;
    environment sender;
    std::string want;
  };
  const std::vector<clean_case> cases = {
      {"no sender known", two, {}, "batch delivered: 2 records, 18 bytes"},
      {"system and user",
       record("dave", "hi\n"),
       {{"UU_MACHINE", "north"}, {"UU_USER", "uucp"}},
       "batch delivered: 1 record, 3 bytes; from system \"north\", user \"uucp\""},
      {"system only",
       two,
       {{"UU_MACHINE", "north"}},
       "batch delivered: 2 records, 18 bytes; from system \"north\""},
      {"user only",
       two,
       {{"UU_USER", "news"}},
       "batch delivered: 2 records, 18 bytes; from user \"news\""},
      {"set but empty",
       two,
       {{"UU_MACHINE", ""}, {"UU_USER", ""}},
       "batch delivered: 2 records, 18 bytes; from system \"\", user \"\""},
      {"empty batch",
       "",
       {{"UU_MACHINE", "north"}},
       "batch delivered: 0 records, 0 bytes; from system \"north\""},
  };
  for (const clean_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env(c.sender);
    run.input = c.input;
    logged_run got = run_logged(scratch, run, log_socket::receiver);
    EXPECT_EQ(got.result.status, 0) << got.result.error_output;
    expect_lines(got, {{mail_info, c.want}});
  }
}

// Catches a failed batch's warning line wrong in its reason, the records before it, the status, or
// where the rest went (or why nowhere).
TEST(operator_log, failed_batch_gives_reason_count_status_and_where_the_rest_went) {
  SKIP_WITHOUT_NAMESPACE();
  struct failed_case {
    const char* name;
    std::string input;
    environment extra_env;
    int status;
    std::string error_output;
    // Up to the saved file's path, and what follows the path.
    std::string want_before_path;
    std::string want_after_path;
    enum { in_errors, nothing_saved, no_postmaster } setup;
    unsigned long file_size_limit = 0;
  };
  const std::string good = record("alice", "hello\n");
  const std::vector<failed_case> cases = {
      {"header fault after two records",
       good + good + "x000005 abcd dave\nhello",
       {{"UU_MACHINE", "north"}, {"UU_USER", "uucp"}},
       33,
       paced(2),
       "batch failed: Header line corrupted (bad length); 2 records delivered before it; "
       "status 33; rest saved in ",
       "; from system \"north\", user \"uucp\"",
       failed_case::in_errors},
      {"short body",
       good + "0000050 abcd dave\nhello",
       {},
       33,
       paced(1),
       "batch failed: Can't read data; 1 record delivered before it; status 33; rest saved in ",
       "",
       failed_case::in_errors},
      {"mailer ends before it takes its body",
       // Larger than any pipe, whatever size the system gives it.
       "0262144 abcd dave\n" + std::string(262144, 'b'),
       {{"RMAIL_READ_LIMIT", "0"}},
       33,
       paced(1),
       "batch failed: Can't send; 0 records delivered before it; status 33; rest saved in ",
       "",
       failed_case::in_errors},
      {"postmaster cannot be told",
       "x000005 abcd dave\nhello",
       {},
       44,
       "Can't mail to postmaster!\n",
       "batch failed: Header line corrupted (bad length); 0 records delivered before it; "
       "status 44; rest saved in ",
       ", but postmaster could not be told",
       failed_case::no_postmaster},
      {"nothing can be saved",
       good + "x000005 abcd dave\nhello",
       {{"UU_USER", "uucp"}},
       44,
       paced(1) + "Can't save broken batch!\n",
       "batch failed: Header line corrupted (bad length); 1 record delivered before it; "
       "status 44; nothing saved in ",
       ": the directory it would go in is writable by others; from user \"uucp\"",
       failed_case::nothing_saved},
      {"the saved file cannot be written whole",
       "x000005 abcd dave\n" + std::string(5000, 'x'),
       {},
       44,
       "",
       "batch failed: Header line corrupted (bad length); 0 records delivered before it; "
       "status 44; rest saved in ",
       ", but writing it failed",
       failed_case::in_errors,
       1024},
  };
  for (const failed_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env(c.extra_env);
    run.input = c.input;
    run.file_size_limit = c.file_size_limit;
    std::string saved_in = mail.base + "/Errors";
    std::vector<std::string> besides;
    switch (c.setup) {
      case failed_case::in_errors:
        break;
      case failed_case::no_postmaster:
        make_dir(scratch / "empty", 0755);
        run.env = {{"PATH", scratch / "empty"}, {"DOVRIN", mail.base}};
        break;
      case failed_case::nothing_saved:
        // Base, working directory and its Errors all writable by anyone:
        // no step may take the file.
        saved_in = scratch / "open";
        make_dir(saved_in, 0777);
        make_dir(saved_in + "/Errors", 0777);
        run.cwd = saved_in;
        run.env = mail.env({{"DOVRIN", saved_in}, {"UU_USER", "uucp"}});
        break;
    }
    logged_run got = run_logged(scratch, run, log_socket::receiver);
    EXPECT_EQ(got.result.status, c.status);
    EXPECT_EQ(got.result.error_output, c.error_output);
    std::string where;
    if (c.setup == failed_case::nothing_saved) {
      EXPECT_EQ(list_dir(saved_in), std::vector<std::string>{"Errors"});
      EXPECT_EQ(list_dir(saved_in + "/Errors"), std::vector<std::string>{});
      where = "\"" + real_path(saved_in) + "\"";
    } else {
      where = "\"" + real_path(saved_in) + "/" + only_entry(saved_in, besides) + "\"";
    }
    expect_lines(got, {{mail_warning, c.want_before_path + where + c.want_after_path}});
  }
}

// Catches a failed mailer collected by the ten-outstanding wait, after the failure, or at the end
// of the batch left out of the log, logged with another record's number, or taken as having its
// message (the run would say the batch was delivered and the message would be gone); and the
// records not handed over saved out of the batch's order or with the rest missing.
TEST(operator_log, failed_mailers_collected_later_are_logged_and_their_records_saved) {
  SKIP_WITHOUT_NAMESPACE();
  struct collected_case {
    const char* name;
    std::size_t records;
    std::size_t release_once_started;  // the mailers are let go once this many have started
    // RMAIL_BY_ADDRESS; @1 stands for the flag that lets the first go, once
    // dovrin waits, and @ for the one that lets the others go once it waits
    // again.
    std::string rules;
    std::vector<std::string> want_lines;
    std::vector<std::size_t> want_saved;  // records in the file, in order; the unread rest after
  };
  const std::vector<collected_case> cases = {
      {"collected by the wait, then after the failure",
       12,
       10,
       "u3 WAIT_FOR=@1 EXIT_STATUS=75\nu5 WAIT_FOR=@ EXIT_STATUS=1\n* WAIT_FOR=@",
       {"mailer for record 3 exited with status 75", "mailer for record 5 exited with status 1"},
       {3, 5, 11, 12}},
      {"collected at the end of the batch",
       4,
       4,
       "u4 WAIT_FOR=@1 EXIT_STATUS=75\n* WAIT_FOR=@",
       {"mailer for record 4 exited with status 75"},
       {4}},
  };
  for (const collected_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    const std::string release = scratch / "release";
    const std::string release_first = scratch / "release-first";
    std::vector<std::string> records;
    std::string batch;
    for (std::size_t i = 1; i <= c.records; ++i) {
      records.push_back(record("u" + std::to_string(i), "message " + std::to_string(i) + "\n"));
      batch += records.back();
    }
    std::string rules = c.rules;
    for (std::size_t at; (at = rules.find("@1")) != std::string::npos;) {
      rules.replace(at, 2, release_first);
    }
    for (std::size_t at; (at = rules.find('@')) != std::string::npos;)
      rules.replace(at, 1, release);
    run_options run;
    run.env = mail.env({{"RMAIL_BY_ADDRESS", rules}});
    run.input = batch;

    auto started_mailers = [&] {
      std::size_t found = 0;
      for (const std::string& name : list_dir(mail.records)) {
        found += ::access((mail.records + "/" + name + "/policy").c_str(), F_OK) == 0;
      }
      return found;
    };
    // However the test leaves, the mailers are let go.
    struct releaser {
      std::string flag;
      ~releaser() {
        if (::access(flag.c_str(), F_OK) != 0) write_file(flag, "");
      }
    };
    logged_run got = run_logged(scratch, run, log_socket::receiver, [&](const dovrin_run& running) {
      releaser let_go{release};
      releaser let_first_go{release_first};
      ASSERT_TRUE(wait_until([&] { return started_mailers() >= c.release_once_started; }, 30));
      // Blocked in a wait (at the tenth, or at the end of the batch) that
      // only the first can end; then in one for the others.
      ASSERT_TRUE(wait_until_waiting_for_child(running.pid(), 30));
      // The first rule's address names it; its record has its arguments
      // once it has read its input, before its wait.
      const std::string address = c.rules.substr(0, c.rules.find(' '));
      long first = 0;
      ASSERT_TRUE(wait_until(
          [&] {
            for (const rmail_call& call : recorded_calls(mail.records)) {
              const std::string dir = mail.records + "/" + std::to_string(call.pid);
              if (::access((dir + "/argv").c_str(), F_OK) != 0) continue;
              const std::string argv = read_file(dir + "/argv");
              if (argv.find(std::string(1, '\0') + address + '\0') != std::string::npos) {
                first = call.pid;
              }
            }
            return first > 0;
          },
          30));
      write_file(release_first, "");
      // Gone from the process table once dovrin has collected it.
      const std::string proc = "/proc/" + std::to_string(first);
      ASSERT_TRUE(wait_until([&] { return ::access(proc.c_str(), F_OK) != 0; }, 30));
      ASSERT_TRUE(wait_until_waiting_for_child(running.pid(), 30));
    });
    EXPECT_EQ(got.result.status, 33) << got.result.error_output;
    const std::string errors = mail.base + "/Errors";
    const std::string saved = only_entry(errors);
    ASSERT_FALSE(saved.empty());
    std::string want_file = "Error: Can't send\n";
    for (std::size_t n : c.want_saved) want_file += records[n - 1];
    EXPECT_TRUE(bytes_equal(read_file(errors + "/" + saved), want_file));
    std::vector<std::pair<int, std::string>> want;
    for (const std::string& line : c.want_lines) want.push_back({mail_warning, line});
    const std::size_t before = c.want_saved[0] - 1;
    want.push_back({mail_warning, "batch failed: Can't send; " + std::to_string(before) +
                                      " records delivered before it; status 33; rest saved in \"" +
                                      real_path(errors) + "/" + saved + "\""});
    expect_lines(got, want);
  }
}

// True once `signal_number`, sent to `pid`, is no longer pending there.
bool signal_taken(long pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    for (const char* field : {"SigPnd:", "ShdPnd:"}) {
      if (line.rfind(field, 0) != 0) continue;
      const std::uint64_t pending = std::strtoull(line.c_str() + 7, nullptr, 16);
      if ((pending >> (signal_number - 1)) & 1) return false;
    }
  }
  return true;
}

// Catches a run ended by a request that leaves no trace of what went out (the caller moves the
// whole batch aside, and fed again it would deliver the records before twice), a line naming a
// record after one not yet handed over, a request held while a body goes in and the wait's end
// left out of the log, or the second of two requests taken for the one the run ends by.
TEST(operator_log, a_run_ended_by_a_request_says_what_went_out) {
  SKIP_WITHOUT_NAMESPACE();
  {
    SCOPED_TRACE("two requests while a body goes in");
    scratch_dir scratch;
    mail_setup mail(scratch);
    const std::string release = scratch / "release";
    run_options run;
    run.env = mail.env({{"RMAIL_BY_ADDRESS", "first@a WAIT_FOR=" + release +
                                                 "\nholds@b HOLD_AFTER=65536 RELEASE=" + release},
                        {"UU_MACHINE", "north"}});
    const std::string large = patterned_body(1 << 20, 2);
    run.input = record("first@a", "one\n") + record("holds@b", large) + record("last@c", "x\n");
    logged_run got = run_logged(scratch, run, log_socket::receiver, [&](const dovrin_run& running) {
      auto holding = [&] {
        for (const std::string& name : list_dir(mail.records)) {
          if (::access((mail.records + "/" + name + "/holding").c_str(), F_OK) == 0) return true;
        }
        return false;
      };
      ASSERT_TRUE(wait_until(holding, 30));
      running.send_signal(SIGTERM);
      ASSERT_TRUE(wait_until([&] { return signal_taken(running.pid(), SIGTERM); }, 30));
      running.send_signal(SIGHUP);
      ASSERT_TRUE(wait_until([&] { return signal_taken(running.pid(), SIGHUP); }, 30));
      write_file(release, "");
    });
    EXPECT_EQ(got.result.signal, SIGTERM) << "status " << got.result.status;
    expect_lines(got, {{mail_warning,
                        "signal 15 held; record 2's message is going into its mailer and is "
                        "written on while the mailer takes it"},
                       {mail_warning, "record 2's message went in whole after the end request"},
                       {mail_warning,
                        "batch ended by signal 15; 0 records delivered before it; the rest begins "
                        "with record 1 at offset 0; from system \"north\""}});
    std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(bytes_equal(calls[1].input, large));
  }
  {
    SCOPED_TRACE("a request in the third record's pause");
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env({{"DOVRIN_TEST_PAUSE_MS", "300"}});
    const std::string first = record("a@a", "one\n");
    const std::string second = record("b@b", "two\n");
    run.input = first + second + record("c@c", "three\n") + record("d@d", "four\n");
    logged_run got = run_logged(scratch, run, log_socket::receiver, [&](const dovrin_run& running) {
      ASSERT_TRUE(wait_until(
          [&] {
            return running.error_output_so_far() ==
                   repeat(pacing_lines(), 2) + "dovrin: Sleeping\n";
          },
          30));
      running.send_signal(SIGTERM);
    });
    EXPECT_EQ(got.result.signal, SIGTERM) << "status " << got.result.status;
    expect_lines(got, {{mail_warning,
                        "batch ended by signal 15; 2 records delivered before it; "
                        "the rest begins with record 3 at offset " +
                            std::to_string(first.size() + second.size())}});
  }
}

// Catches a mailer that had already failed by the end of its record's pause (exited non-zero, or
// killed, with or without reading) taken to have delivered its message (status 0, the record gone),
// its log line missing or naming another status, signal or record, the record or the rest not
// saved byte for byte, or a mailer whose body went in short looked at as if its end told more.
TEST(operator_log, mailer_failed_by_the_end_of_its_pause_keeps_its_record) {
  SKIP_WITHOUT_NAMESPACE();
  struct failing_case {
    const char* name;
    const char* address;  // chooses the stand-in's behaviour
    std::size_t body_size;
    std::string mailer_line;  // "" when the look does not come into it
  };
  // Larger than any pipe, whatever size the system gives it.
  constexpr std::size_t large = 256 * 1024;
  const std::vector<failing_case> cases = {
      {"exits 75 without reading, small body", "exits-75-unread", 2000,
       "mailer for record 2 exited with status 75"},
      {"exits 1 after reading, small body", "exits-1-after-reading", 2000,
       "mailer for record 2 exited with status 1"},
      {"killed by a signal after reading, small body", "killed-after-reading", 2000,
       "mailer for record 2 ended by signal 9"},
      // The write comes back short: the record fails on that alone.
      {"exits 75 without reading, large body", "exits-75-unread", large, ""},
      {"exits 1 after reading, large body", "exits-1-after-reading", large,
       "mailer for record 2 exited with status 1"},
      {"killed by a signal after reading, large body", "killed-after-reading", large,
       "mailer for record 2 ended by signal 9"},
      {"dumps core after reading, small body", "dumps-core", 2000,
       "mailer for record 2 ended by signal 6"},
  };
  for (const failing_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    const std::string bin = scratch / "bin-failing";
    make_dir(bin, 0755);
    const std::string recorder = "'" + recording_rmail_path() + "'";
    write_file(bin + "/rmail",
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "  exits-75-unread) RMAIL_READ_LIMIT=0 RMAIL_EXIT_STATUS=75;"
               " export RMAIL_READ_LIMIT RMAIL_EXIT_STATUS ;;\n"
               "  exits-1-after-reading) RMAIL_EXIT_STATUS=1; export RMAIL_EXIT_STATUS ;;\n"
               "  killed-after-reading) /bin/cat >/dev/null; kill -KILL $$ ;;\n"
               // A core in the run's own directory, where the system puts
               // one; refused, it still ends by the signal.
               "  dumps-core) ulimit -c unlimited 2>/dev/null; /bin/cat >/dev/null;"
               " kill -ABRT $$ ;;\n"
               "esac\n"
               "exec " +
                   recorder + " \"$@\"\n",
               0755);
    const std::string failing_body = patterned_body(c.body_size, 7);
    const std::string rest = record(c.address, failing_body) + record("after@c", "after\n");
    run_options run;
    // Each pause long enough for a mailer that ends at once to have ended
    // by the look.
    run.env = {{"PATH", bin + ":" + mail.tools},
               {"RMAIL_RECORD_DIR", mail.records},
               {"DOVRIN", mail.base},
               {"DOVRIN_TEST_PAUSE_MS", "100"}};
    run.input = record("before@a", "hello\n") + rest;
    logged_run got = run_logged(scratch, run, log_socket::receiver);
    EXPECT_EQ(got.result.status, 33) << got.result.error_output;
    EXPECT_EQ(got.result.error_output, paced(2));
    const std::string errors = mail.base + "/Errors";
    const std::string saved = only_entry(errors);
    ASSERT_FALSE(saved.empty());
    EXPECT_TRUE(bytes_equal(read_file(errors + "/" + saved), "Error: Can't send\n" + rest));
    std::vector<std::pair<int, std::string>> want;
    if (!c.mailer_line.empty()) want.push_back({mail_warning, c.mailer_line});
    want.push_back({mail_warning,
                    "batch failed: Can't send; 1 record delivered before it; status 33; rest saved "
                    "in \"" +
                        real_path(errors) + "/" + saved + "\""});
    expect_lines(got, want);
    // The record before, the failed one's mailer (when it got as far as
    // recording), and postmaster's; nothing after.
    std::vector<rmail_call> calls;
    auto told = [&] {
      calls = recorded_calls(mail.records);
      return std::any_of(calls.begin(), calls.end(), [](const rmail_call& call) {
        return call.done && call.argv.size() == 2 && call.argv[1] == "postmaster";
      });
    };
    EXPECT_TRUE(wait_until(told, 20)) << "postmaster was not told";
    for (const rmail_call& call : calls) {
      if (!call.done) continue;
      ASSERT_GE(call.argv.size(), 2u);
      EXPECT_NE(call.argv[1], "after@c") << "a record after the failed one was delivered";
    }
  }
}

// Catches a value from outside logged raw, so that it ends the line, starts another or passes for a
// fact, or an overlong one cut before the facts that come first.
TEST(operator_log, outside_values_are_quoted_and_escaped) {
  SKIP_WITHOUT_NAMESPACE();
  struct hostile_case {
    const char* name;
    environment sender;
    std::string base_name;  // the broken-batch directory, below the scratch folder
    bool fails;
    std::string want_prefix;
    std::string want_suffix;
  };
  const std::vector<hostile_case> cases = {
      {"forged line in the user",
       {{"UU_MACHINE", "north"}, {"UU_USER", "x\nDec 24 00:00:00 host su[1]: root"}},
       "base",
       false,
       "batch delivered: 1 record, 6 bytes; from system \"north\", user "
       "\"x\\012Dec 24 00:00:00 host su[1]: root\"",
       ""},
      {"quotes, backslash and high bytes in the system",
       {{"UU_MACHINE", "a\", user \"root\\\xe9\xff\x7f\t"}},
       "base",
       false,
       "batch delivered: 1 record, 6 bytes; from system "
       "\"a\\042, user \\042root\\134\\351\\377\\177\\011\"",
       ""},
      {"hostile directory name",
       {{"UU_USER", "\r\n"}},
       "we\"ird\n\xff dir",
       true,
       "batch failed: Header line corrupted (bad length); 1 record delivered before it; status 33; "
       "rest saved in \"",
       "; from user \"\\015\\012\""},
      {"a user too long for the line",
       {{"UU_USER", std::string(9000, 'u')}},
       "base",
       true,
       "batch failed: Header line corrupted (bad length); 1 record delivered before it; status 33; "
       "rest saved in \"",
       "\"..."},
  };
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    const std::string base = scratch / c.base_name;
    if (c.base_name != "base") make_dir(base, 0755);
    run_options run;
    run.env = mail.env(with_entries(c.sender, {{"DOVRIN", base}}));
    run.input = record("alice", "hello\n") + (c.fails ? "x000005 abcd dave\nhello" : "");
    logged_run got = run_logged(scratch, run, log_socket::receiver);
    EXPECT_EQ(got.result.status, c.fails ? 33 : 0) << got.result.error_output;
    ASSERT_EQ(got.lines.size(), 1u);
    const std::string& line = got.lines[0].message;
    std::string want_prefix = c.want_prefix;
    if (c.fails) {
      const std::string top = real_path(scratch.path());
      ASSERT_EQ(top.find_first_of("\"\\"), std::string::npos) << top;
      const std::string escaped_base =
          c.base_name == "base" ? std::string("base") : std::string("we\\042ird\\012\\377 dir");
      want_prefix += top + "/" + escaped_base + "/Errors/" + only_entry(base + "/Errors") + "\"";
    }
    EXPECT_EQ(line.substr(0, want_prefix.size()), want_prefix);
    EXPECT_EQ(line.size() >= c.want_suffix.size() ? line.substr(line.size() - c.want_suffix.size())
                                                  : line,
              c.want_suffix);
    if (c.want_suffix == "\"...") {
      EXPECT_LE(line.size(), 8191u);
      EXPECT_GE(line.size(), 8000u);
      EXPECT_EQ(line.substr(want_prefix.size(), 15), "; from user \"uu");
    } else {
      EXPECT_EQ(line.size(), want_prefix.size() + c.want_suffix.size()) << line;
    }
  }
}

// Catches a body that cannot get its memory ending without its log line or without the saved file.
TEST(operator_log, out_of_memory_is_logged_too) {
  SKIP_WITHOUT_NAMESPACE();
  if (memory_is_checked()) {
    GTEST_SKIP() << "address-space limits mean nothing under a memory checker";
  }
  scratch_dir scratch;
  mail_setup mail(scratch);
  // The least address space in which dovrin runs a small batch at all;
  // 4 MiB more leaves room for the notice's mailer but not for a 10 MB body.
  const unsigned long high = least_address_space([&](unsigned long limit) {
    run_options probe;
    probe.env = mail.env();
    probe.address_space_limit = limit;
    return run_logged(scratch, probe, log_socket::receiver).result.status == 0;
  });
  ASSERT_NE(high, 0u) << "dovrin does not run even within 64 MiB";
  constexpr unsigned long mib = 1024 * 1024;

  run_options run;
  run.env = mail.env();
  run.address_space_limit = high + 4 * mib;
  run.input = record("alice", "hello\n") + "9999999 abcd dave\n" + std::string(9999999, 'x');
  logged_run got = run_logged(scratch, run, log_socket::receiver);
  EXPECT_EQ(got.result.status, 33) << "limit " << high + 4 * mib;
  const std::string errors = mail.base + "/Errors";
  expect_lines(got, {{mail_warning,
                      "batch failed: Header line corrupted (Out of memory); 1 record delivered "
                      "before it; status 33; rest saved in \"" +
                          real_path(errors) + "/" + only_entry(errors) + "\""}});
}

// What a run leaves for its caller, postmaster and the next run to see.
struct visible_outcome {
  int status = -1;
  std::string error_output;
  std::vector<std::string> mailer_inputs;  // argv and input; the notice from after its date
  std::vector<std::string> saved;          // each saved file's content
};

visible_outcome outcome_of(const logged_run& got, const mail_setup& mail,
                           std::size_t expected_calls) {
  visible_outcome seen;
  seen.status = got.result.status;
  seen.error_output = got.result.error_output;
  std::vector<std::string> names;
  const std::string errors = mail.base + "/Errors";
  if (::access(errors.c_str(), F_OK) == 0) names = list_dir(errors);
  for (const std::string& name : names) seen.saved.push_back(read_file(errors + "/" + name));
  for (const rmail_call& call : recorded_calls(mail.records, expected_calls)) {
    std::string text;
    for (const std::string& word : call.argv) text += word + " ";
    std::string input = call.input;
    if (call.argv.size() == 2 && call.argv[1] == "postmaster" && input.size() > 35) {
      input = input.substr(35);
      // The file's name holds dovrin's process id.
      for (const std::string& name : names) {
        for (std::size_t at; (at = input.find(name)) != std::string::npos;) {
          input.replace(at, name.size(), "NAME");
        }
      }
    }
    seen.mailer_inputs.push_back(text + "| " + input);
  }
  return seen;
}

// Catches a status, standard error, mail or saved file that changes when nothing listens on
// /dev/log or there is no /dev/log.
TEST(operator_log, without_a_receiver_the_run_is_the_same) {
  SKIP_WITHOUT_NAMESPACE();
  struct same_case {
    const char* name;
    std::string input;
    environment extra_env;
    std::size_t calls;
  };
  const std::string good = record("alice", "hello\n");
  std::string eleven_failing;
  for (int i = 1; i <= 11; ++i) eleven_failing += record("u" + std::to_string(i), "body\n");
  const std::vector<same_case> cases = {
      {"clean batch with sender", good + good, {{"UU_MACHINE", "north"}, {"UU_USER", "uucp"}}, 2},
      {"header fault", good + "x000005 abcd dave\nhello", {{"UU_USER", "uucp"}}, 2},
      // Each fails well after the look at the end of its pause, so the
      // ten-outstanding wait collects it and the batch goes on.
      {"mailers collected after failing",
       eleven_failing,
       {{"RMAIL_EXIT_STATUS", "75"}, {"RMAIL_DELAY_MS", "300"}},
       11},
  };
  for (const same_case& c : cases) {
    SCOPED_TRACE(c.name);
    visible_outcome with_receiver;
    for (log_socket mode :
         {log_socket::receiver, log_socket::nobody_listening, log_socket::absent}) {
      SCOPED_TRACE(name_of(mode));
      scratch_dir scratch;
      mail_setup mail(scratch);
      run_options run;
      run.env = mail.env(c.extra_env);
      run.input = c.input;
      logged_run got = run_logged(scratch, run, mode);
      visible_outcome seen = outcome_of(got, mail, c.calls);
      if (mode == log_socket::receiver) {
        EXPECT_FALSE(got.lines.empty());
        with_receiver = seen;
        continue;
      }
      EXPECT_TRUE(got.lines.empty());
      EXPECT_EQ(seen.status, with_receiver.status);
      EXPECT_EQ(seen.error_output, with_receiver.error_output);
      EXPECT_EQ(seen.mailer_inputs, with_receiver.mailer_inputs);
      EXPECT_EQ(seen.saved, with_receiver.saved);
    }
  }
}

// Catches a run that cannot save the batch behaving otherwise without a log receiver.
TEST(operator_log, without_a_receiver_nothing_saved_is_the_same) {
  SKIP_WITHOUT_NAMESPACE();
  visible_outcome with_receiver;
  for (log_socket mode : {log_socket::receiver, log_socket::nobody_listening, log_socket::absent}) {
    SCOPED_TRACE(name_of(mode));
    scratch_dir scratch;
    mail_setup mail(scratch);
    const std::string open = scratch / "open";
    make_dir(open, 0777);
    make_dir(open + "/Errors", 0777);
    run_options run;
    run.cwd = open;
    run.env = mail.env({{"DOVRIN", open}});
    run.input = "x000005 abcd dave\nhello";
    logged_run got = run_logged(scratch, run, mode);
    visible_outcome seen = outcome_of(got, mail, 0);
    seen.saved = list_dir(open + "/Errors");
    EXPECT_EQ(seen.status, 44);
    EXPECT_EQ(seen.error_output, "Can't save broken batch!\n");
    EXPECT_EQ(got.lines.size(), mode == log_socket::receiver ? 1u : 0u);
    if (mode == log_socket::receiver) {
      with_receiver = seen;
      continue;
    }
    EXPECT_EQ(seen.mailer_inputs, with_receiver.mailer_inputs);
    EXPECT_EQ(seen.saved, with_receiver.saved);
  }
}

}  // namespace
}  // namespace dovrin::test
