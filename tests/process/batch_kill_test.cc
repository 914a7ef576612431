// dovrin-batch killed by SIGKILL at each of its system calls in turn,
// placed by strace: a queueing, and a flush with uux at work. Whatever the
// moment, the queue holds each record whole or not at all, a batch uux
// was given holds only whole records, and a later flush sends every
// record that was queued (some perhaps twice, none lost).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "batch_support.h"

namespace dovrin::test {
namespace {

std::string why_not_traced() {
  if (strace_program().empty()) return "needs strace (apt-get install -y strace)";
  if (wrapper_active()) return "the wrapper's own system calls would be counted";
#if !defined(DOVRIN_HAVE_ADDCLOSEFROM)
  // Each run then marks every descriptor up to the limit close-on-exec, and
  // each of those calls stops a traced run: minutes per case, for a part of
  // the layer these cases do not look at. They run in every other build.
  return "the layer has no close-from call here, and a traced run takes tens of thousands of "
         "calls more";
#endif
  return "";
}

std::vector<std::string> killed_at(const std::string& syscall, int when) {
  return {
      strace_program(), "-qq", "-o",
      "/dev/null",      "-e",  "inject=" + syscall + ":signal=KILL:when=" + std::to_string(when)};
}

// Every call of a run, as strace names it ("openat", "write", ...), with
// its invocation number. A run of the same call one after another is one
// moment, taken at its first and its last call: the layer without a
// close-from call marks every descriptor up to the limit close-on-exec,
// tens of thousands of fcntl calls between which nothing else happens.
std::vector<std::pair<std::string, int>> every_call(const run_options& options) {
  const std::vector<std::string> lines = traced_calls(options, "all");
  std::vector<std::string> names;
  for (const std::string& line : lines) {
    const std::size_t paren = line.find('(');
    names.push_back(paren == std::string::npos ? "" : line.substr(0, paren));
  }
  // Counted here as strace counts them (invocation_number's way, in one
  // pass over a trace that may be long).
  std::map<std::string, int> seen;
  std::vector<std::pair<std::string, int>> calls;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (names[i].empty()) continue;
    const int invocation = ++seen[names[i]];
    const bool inside_a_run =
        i > 0 && i + 1 < lines.size() && names[i - 1] == names[i] && names[i + 1] == names[i];
    if (!inside_a_run) calls.emplace_back(names[i], invocation);
  }
  return calls;
}

const std::string message = "From a Mon\r\nSubject: k\r\n\r\n" + patterned_body(70000, 3) + "\n";

// The record a queueing of `message` for `addresses` makes.
std::string want_record(const std::vector<std::string>& addresses) {
  const std::string body = without_cr(message);
  char fields[16];
  std::snprintf(fields, sizeof fields, "%07zu %04x", body.size(), reference_sum(body));
  std::string line = fields;
  for (const std::string& a : addresses) line += " " + a;
  return line + "\n" + body;
}

// Catches a queueing killed part way that leaves a partial record where a
// flush takes records, or a record file that no flush ever clears.
TEST(dovrin_batch_kill, a_queueing_killed_at_any_call_queues_whole_or_nothing) {
  if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
  run_options probe;
  {
    scratch_dir scratch;
    queue_setup setup(scratch);
    probe.binary = batch_path();
    probe.args = {"hub", "bob"};
    probe.env = setup.env();
    probe.input = message;
    const std::vector<std::pair<std::string, int>> calls = every_call(probe);
    ASSERT_GT(calls.size(), 20u);
    for (const auto& [syscall, when] : calls) {
      SCOPED_TRACE(syscall + " #" + std::to_string(when));
      scratch_dir run_dir;
      queue_setup fresh(run_dir);
      run_options options = probe;
      options.env = fresh.env();
      options.prefix = killed_at(syscall, when);
      const run_result got = run_dovrin(options);
      const std::vector<queued_file> queued = queued_in(fresh.queue_dir("hub"));
      ASSERT_LE(queued.size(), 1u);
      if (!queued.empty()) {
        EXPECT_TRUE(bytes_equal(queued[0].bytes, want_record({"bob"})));
      }
      if (got.status == 0) {
        EXPECT_EQ(queued.size(), 1u);
      }
      // Once the queue directory is there, a flush clears what was left
      // and sends exactly what was queued.
      if (::access((fresh.queue_dir("hub") + "/tmp").c_str(), F_OK) != 0) continue;
      const run_result flushed = fresh.run({"--flush"});
      EXPECT_EQ(flushed.status, 0) << flushed.error_output;
      std::string all;
      for (const uux_call& call : uux_calls(fresh)) all += call.input;
      EXPECT_TRUE(bytes_equal(all, queued.empty() ? "" : want_record({"bob"})));
      EXPECT_TRUE(list_dir(fresh.queue_dir("hub") + "/tmp").empty());
    }
  }
}

// Catches a flush killed part way whose uux got part of a record (uux
// would queue it), or after which a record is neither queued nor sent.
TEST(dovrin_batch_kill, a_flush_killed_at_any_call_sends_whole_records_and_loses_none) {
  if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::vector<std::string>> recipients = {{"r0"}, {"r1"}, {"r2"}, {"r3"}, {"r4"}};
  // Queued once by the program, then copied into each run's queue: a run
  // per call of the flush is enough to wait for.
  std::vector<queued_file> template_queue;
  auto queue_all = [&](const queue_setup& setup) {
    if (template_queue.empty()) {
      for (const std::vector<std::string>& to : recipients) {
        ASSERT_EQ(setup.queue("hub", to, message).status, 0);
      }
      template_queue = queued_in(setup.queue_dir("hub"));
      return;
    }
    const std::string dir = setup.queue_dir("hub");
    for (const std::string& d : {dir, dir + "/tmp", dir + "/sending"}) {
      make_dir(d);
      ::chmod(d.c_str(), 0700);
    }
    for (const queued_file& f : template_queue) write_file(dir + "/" + f.name, f.bytes, 0600);
  };
  run_options probe;
  probe.binary = batch_path();
  probe.args = {"--flush", "--max-size", "150000"};
  std::vector<std::pair<std::string, int>> calls;
  {
    scratch_dir scratch;
    queue_setup setup(scratch);
    queue_all(setup);
    probe.env = setup.env();
    calls = every_call(probe);
    ASSERT_GT(calls.size(), 50u);
    ASSERT_EQ(uux_calls(setup).size(), 3u);
  }
  std::set<std::string> wanted;
  for (const std::vector<std::string>& to : recipients) wanted.insert(want_record(to));
  for (const auto& [syscall, when] : calls) {
    SCOPED_TRACE(syscall + " #" + std::to_string(when));
    scratch_dir scratch;
    queue_setup setup(scratch);
    queue_all(setup);
    run_options options = probe;
    options.env = setup.env();
    options.prefix = killed_at(syscall, when);
    run_dovrin(options);
    collect_leftovers();  // a uux it started has ended and left its record
    for (const std::string& where : {std::string(""), std::string("/sending")}) {
      for (const queued_file& f : queued_in(setup.queue_dir("hub") + where)) {
        EXPECT_EQ(wanted.count(f.bytes), 1u) << "a queued record is not whole: " << f.name;
      }
    }
    const run_result again = setup.run({"--flush"});
    EXPECT_EQ(again.status, 0) << again.error_output;
    std::set<std::string> sent;
    for (const uux_call& call : uux_calls(setup)) {
      bool whole = false;
      for (const parsed_record& r : parse_batch(call.input, whole)) {
        const std::string text = r.line + "\n" + r.body;
        EXPECT_EQ(wanted.count(text), 1u) << "a batch holds a record not queued as such";
        sent.insert(text);
      }
      EXPECT_TRUE(whole) << "a batch uux was given ends inside a record";
    }
    EXPECT_EQ(sent, wanted);
  }
}

}  // namespace
}  // namespace dovrin::test
