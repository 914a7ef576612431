// What dovrin's caller hands it besides the batch, as a real installation
// does: a PATH with empty or relative elements next to a shared base
// directory, a standard input left non-blocking, a base directory reached
// through a directory that others may write to. None of it may run a
// neighbour's program, fail a good batch, or put the saved batch where a
// neighbour could swap it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process_harness.h"

namespace dovrin::test {
namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

const std::string good_body = patterned_body(300, 1);
const std::string bad_line = "0000010 zzzz bad checksum\n";
const std::string rest_body = patterned_body(500, 2);

// A good record, then a header fault: the rest is saved and postmaster told.
std::string failing_batch() { return record("first@a", good_body) + bad_line + rest_body; }

std::string want_saved() {
  return "Error: Header line corrupted (bad checksum field)\n" + bad_line + rest_body;
}

bool is_postmaster(const rmail_call& call) {
  return call.done && call.argv.size() == 2 && call.argv[1] == "postmaster";
}

// Catches an empty or relative PATH element taken from the current directory at the time of the
// search, which after a failure is the shared base (or below it), so that a neighbour's rmail runs
// as us with postmaster's notice; a relative element not taken from the start directory; and, when
// the start directory cannot be named, a relative element searched anywhere at all.
TEST(program_search, relative_path_elements_never_reach_the_shared_base) {
  struct search_case {
    const char* name;
    std::string path_before_bin;   // PATH's elements before the stand-in's directory
    bool ours_in_start_directory;  // the start directory's sub/rmail is the stand-in
    bool start_directory_removed;  // it cannot be named when dovrin starts
  };
  const std::vector<search_case> cases = {
      {"an empty element, \".\" and a relative one", ":.:sub", false, false},
      {"a relative element found in the start directory", "sub", true, false},
      {"the start directory cannot be named", ":.:sub", false, true},
  };
  for (const search_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    // A shared base as /tmp is: sticky, open to all. A neighbour made its
    // Errors unusable (open to all), so the rest goes into the base itself,
    // and planted an rmail of its own where a search from there finds it.
    const std::string base = scratch / "shared";
    make_dir(base, 01777);
    make_dir(base + "/Errors", 0777);
    make_dir(base + "/sub", 0777);
    const std::string marker = scratch / "neighbour-ran";
    const std::string neighbour = "#!/bin/sh\n: > '" + marker + "'\nexec cat > /dev/null\n";
    write_file(base + "/rmail", neighbour, 0755);
    write_file(base + "/sub/rmail", neighbour, 0755);
    const std::string start = scratch / "start";
    make_dir(start, 0755);
    if (c.ours_in_start_directory) {
      make_dir(start + "/sub", 0755);
      ASSERT_EQ(::symlink(recording_rmail_path().c_str(), (start + "/sub/rmail").c_str()), 0);
    }
    run_options options;
    // With the start directory's own rmail, the stand-in's directory is
    // left out: only the relative element can find a mailer.
    options.env =
        mail.env({{"PATH", c.path_before_bin +
                               (c.ours_in_start_directory ? ":/nonexistent" : ":" + mail.bin)},
                  {"DOVRIN", base}});
    options.cwd = start;
    options.input = failing_batch();
    if (c.start_directory_removed) {
      options.prefix = {"/bin/sh", "-c", "/usr/bin/rmdir \"$(pwd)\" && exec \"$0\" \"$@\""};
    }
    run_result got = run_dovrin(options);
    std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
    collect_leftovers();
    ASSERT_FALSE(got.timed_out);
    EXPECT_EQ(got.status, 33) << got.error_output;
    EXPECT_FALSE(exists(marker)) << "the neighbour's rmail ran";
    const std::string saved = only_entry(base, {"Errors", "rmail", "sub"});
    ASSERT_FALSE(saved.empty());
    EXPECT_TRUE(bytes_equal(read_file(base + "/" + saved), want_saved()));
    ASSERT_EQ(calls.size(), 2u) << "want the first record's mailer and postmaster's";
    EXPECT_TRUE(calls[0].done);
    EXPECT_TRUE(bytes_equal(calls[0].input, good_body));
    EXPECT_TRUE(is_postmaster(calls[1])) << "postmaster's notice did not reach our rmail";
  }
}

// Catches a relative PATH element resolved through the start directory's name: a neighbour who
// may write to the directory above it renames it during the run and puts one of their own in its
// place, with an rmail where the element leads; the records and postmaster's notice then went to
// the neighbour's program.
TEST(program_search, a_start_directory_renamed_and_replaced_during_the_run_changes_nothing) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  // Others may write here, and it is not sticky: they may rename ours.
  const std::string open = scratch / "open";
  make_dir(open, 0777);
  const std::string start = open + "/start";
  make_dir(start, 0755);
  make_dir(start + "/sub", 0755);
  ASSERT_EQ(::symlink(recording_rmail_path().c_str(), (start + "/sub/rmail").c_str()), 0);
  const std::string marker = scratch / "neighbour-ran";
  run_options options;
  // Each pause long enough for the test to act in it.
  options.env = mail.env({{"DOVRIN_TEST_PAUSE_MS", "300"}, {"PATH", "sub:" + mail.tools}});
  options.cwd = start;
  options.input = record("one@a", good_body) + record("two@b", rest_body) + bad_line;
  run_result got;
  {
    dovrin_run run(options);
    // The first record's mailer has its message: dovrin is in its pause.
    ASSERT_EQ(recorded_calls(mail.records, 1).size(), 1u);
    ASSERT_EQ(::rename(start.c_str(), (open + "/old").c_str()), 0);
    make_dir(start, 0777);
    make_dir(start + "/sub", 0777);
    write_file(start + "/sub/rmail", "#!/bin/sh\n: > '" + marker + "'\nexec cat > /dev/null\n",
               0755);
    got = run.wait();
  }
  std::vector<rmail_call> calls = recorded_calls(mail.records, 3);
  collect_leftovers();
  ASSERT_FALSE(got.timed_out);
  EXPECT_EQ(got.status, 33) << got.error_output;
  EXPECT_FALSE(exists(marker)) << "the neighbour's rmail ran";
  ASSERT_EQ(calls.size(), 3u) << "want both records' mailers and postmaster's, all ours";
  EXPECT_TRUE(bytes_equal(calls[1].input, rest_body));
  EXPECT_TRUE(is_postmaster(calls[2]));
}

// The open-file flags of descriptor `fd` of process `pid` (fdinfo's
// "flags:"), or -1.
long descriptor_flags(long pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("flags:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 8);
  }
  return -1;
}

// Catches a standard input our caller left non-blocking failing a good batch ("Can't read data",
// 44) as soon as its writer is slower than dovrin.
TEST(nonblocking_input, slow_writer_on_a_nonblocking_pipe_gives_a_good_batch) {
  if (::access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "needs perl to set the flag";
  scratch_dir scratch;
  mail_setup mail(scratch);
  run_options options;
  options.env = mail.env();
  options.test_feeds_input = true;
  options.prefix = {"/usr/bin/perl", "-e",
                    "use Fcntl; my $f = fcntl(STDIN, F_GETFL, 0) or exit 126;"
                    " fcntl(STDIN, F_SETFL, $f | O_NONBLOCK) or exit 126;"
                    " exec {$ARGV[0]} @ARGV or exit 127"};
  std::vector<std::string> bodies;
  for (unsigned i = 0; i < 4; ++i) bodies.push_back(patterned_body(3000 + i, i));
  run_result got;
  {
    dovrin_run run(options);
    bool nonblocking = false;
    for (const std::string& body : bodies) {
      const std::string text = record("to@" + std::to_string(body.size()), body);
      // In three pieces, each after dovrin has had time to find the pipe
      // empty: a header cut in the middle, then the body in two.
      for (const std::string& piece :
           {text.substr(0, 7), text.substr(7, 1000), text.substr(1007)}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_TRUE(run.feed(piece)) << "dovrin stopped reading";
        if (!nonblocking) nonblocking = (descriptor_flags(run.pid(), 0) & O_NONBLOCK) != 0;
      }
    }
    run.end_input();
    got = run.wait();
    EXPECT_TRUE(nonblocking) << "dovrin's standard input was never seen non-blocking";
  }
  std::vector<rmail_call> calls = recorded_calls(mail.records, bodies.size());
  ASSERT_FALSE(got.timed_out);
  EXPECT_EQ(got.status, 0) << got.error_output;
  EXPECT_EQ(without_progress(got.error_output), "");
  ASSERT_EQ(calls.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_TRUE(bytes_equal(calls[i].input, bodies[i])) << "record " << i + 1;
  }
  EXPECT_FALSE(exists(mail.base + "/Errors")) << "something was saved";
}

// Catches a base directory judged by itself alone, so that one reached through a directory others
// may write to (by a link in it, by a link that points through it, or as a plain part of the path)
// is trusted, and a neighbour who can rename things there could swap our saved batch for another.
TEST(trusted_path, base_reached_through_a_directory_others_may_write_to_is_a_failed_step) {
  struct path_case {
    const char* name;
    std::string base;         // DOVRIN, below the scratch directory
    bool trusted;             // the file lands below the base
    std::string where_saved;  // the real directory it lands in, below the scratch directory
  };
  const std::vector<path_case> cases = {
      {"a link in a directory open to all", "open/link-to-ours", false, "start/Errors"},
      {"a link that points through such a directory", "link-through-open", false, "start/Errors"},
      {"a plain path through such a directory", "open/ours", false, "start/Errors"},
      {"a group-writable directory on the way", "group/ours", false, "start/Errors"},
      {"a link in a trusted directory to a trusted one", "link-to-ours", true, "ours/Errors"},
  };
  for (const path_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    make_dir(scratch / "open", 0777);
    make_dir(scratch / "group", 0775);
    make_dir(scratch / "ours", 0755);
    make_dir(scratch / "open/ours", 0755);
    make_dir(scratch / "group/ours", 0755);
    make_dir(scratch / "start", 0755);
    ASSERT_EQ(::symlink((scratch / "ours").c_str(), (scratch / "open/link-to-ours").c_str()), 0);
    ASSERT_EQ(::symlink((scratch / "open/ours").c_str(), (scratch / "link-through-open").c_str()),
              0);
    ASSERT_EQ(::symlink((scratch / "ours").c_str(), (scratch / "link-to-ours").c_str()), 0);
    run_options options;
    options.env = mail.env({{"DOVRIN", scratch / c.base}});
    options.cwd = scratch / "start";
    options.input = failing_batch();
    run_result got = run_dovrin(options);
    recorded_calls(mail.records, 2);
    collect_leftovers();
    ASSERT_FALSE(got.timed_out);
    EXPECT_EQ(got.status, 33) << got.error_output;
    const std::string saved_in = scratch / c.where_saved;
    const std::string saved = only_entry(saved_in);
    ASSERT_FALSE(saved.empty());
    EXPECT_TRUE(bytes_equal(read_file(saved_in + "/" + saved), want_saved()));
    for (const char* other : {"ours", "open/ours", "group/ours"}) {
      if (saved_in.rfind(scratch / other + "/", 0) == 0) continue;
      EXPECT_FALSE(exists(scratch / other + "/Errors"))
          << "something was made below " << other << ", which is reached only through a "
          << "directory others may write to";
    }
    EXPECT_EQ(exists(scratch / "start/Errors"), !c.trusted)
        << "the step to the base was judged wrong";
  }
}

}  // namespace
}  // namespace dovrin::test
