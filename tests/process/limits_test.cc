// A file-size limit (ulimit -f) smaller than the rest of the batch: the
// save must end in the write-error path (status 44, the notice says so),
// never in death by SIGXFSZ with half a file and no notice. What dovrin
// ignores for itself, its mailers must get at their defaults. A low limit
// on open descriptors (ulimit -n): the rest is saved whole wherever the
// base lies, or nothing is made at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/process_harness.h"

namespace dovrin::test {
namespace {

unsigned long long bit(int signal_number) { return 1ull << (signal_number - 1); }

// Catches a save past the file-size limit that kills dovrin, ends in 33, keeps other bytes than the
// rest's first or leaves the write error out of the notice, or a mailer that starts with SIGPIPE,
// SIGXFSZ or an end request ignored or blocked.
TEST(file_size_limit, save_past_the_limit_is_a_write_error) {
  struct row {
    const char* name;
    unsigned long limit;
    int status;
    bool cut_short;
  };
  const row rows[] = {{"limit below the rest", 64 * 1024, 44, true},
                      {"limit above the rest", 1024 * 1024, 33, false}};
  const std::string good_body = patterned_body(1000, 1);
  const std::string bad_line = "0000010 zzzz bad checksum\n";
  const std::string rest = patterned_body(256 * 1024, 2);
  const std::string want_file =
      "Error: Header line corrupted (bad checksum field)\n" + bad_line + rest;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options options;
    options.env = mail.env();
    options.input = record("good@a", good_body) + bad_line + rest;
    options.file_size_limit = r.limit;
    run_result got = run_dovrin(options);

    ASSERT_FALSE(got.timed_out);
    EXPECT_EQ(got.signal, 0) << "dovrin was ended by a signal";
    EXPECT_EQ(got.status, r.status);
    const std::string errors = mail.base + "/Errors";
    std::vector<std::string> names = list_dir(errors);
    ASSERT_EQ(names.size(), 1u);
    const std::string saved = read_file(errors + "/" + names[0]);
    if (r.cut_short) {
      EXPECT_EQ(saved.size(), r.limit) << "the file does not end at the limit";
      EXPECT_TRUE(bytes_equal(saved, want_file.substr(0, saved.size())));
    } else {
      EXPECT_TRUE(bytes_equal(saved, want_file));
    }

    std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(bytes_equal(calls[0].input, good_body));
    // The notice ends with the file's name, then the write error when there was one.
    const std::string& notice = calls[1].input;
    const std::string tail = "Batch saved in " + names[0] + "\n\n" +
                             (r.cut_short ? "There was error writing " + names[0] + "\n\n" : "");
    EXPECT_TRUE(notice.size() >= tail.size() &&
                notice.compare(notice.size() - tail.size(), tail.size(), tail) == 0)
        << "got the notice \"" << printable(notice) << "\"";
    for (const rmail_call& call : calls) {
      SCOPED_TRACE(call.argv.size() > 1 ? call.argv[1] : "?");
      EXPECT_EQ(call.sigxfsz, "default");
      EXPECT_EQ(call.sigpipe, "default");
      EXPECT_EQ(call.blocked_signals, 0u) << std::hex << "SigBlk " << call.blocked_signals;
      for (int s : {SIGPIPE, SIGXFSZ, SIGTERM, SIGHUP, SIGINT}) {
        EXPECT_EQ(call.ignored_signals & bit(s), 0u) << "signal " << s << " ignored";
      }
    }
  }
}

// Catches a judgement of the way to the base that needs a descriptor for every directory on it,
// so that a deep base and a low limit on descriptors (ulimit -n) make a trusted directory look
// untrusted: the rest was saved elsewhere or not at all (44, for the wrong reason) and an Errors
// made on the way was left behind empty. From six descriptors on (the three standard streams, the
// start directory, two for a walk), the rest is saved whole, however deep the base; below, nothing
// is made, and the status says nothing was saved.
TEST(descriptor_limit, a_low_limit_saves_the_rest_whole_or_makes_nothing) {
  if (wrapper_active())
    GTEST_SKIP() << "the wrapper keeps descriptors of its own below the limit, and valgrind "
                    "cannot start under the lowest";
  const std::string bad_line = "0000010 zzzz bad checksum\n";
  const std::string rest = patterned_body(2000, 3);
  for (int limit = 4; limit <= 12; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    scratch_dir scratch;
    mail_setup mail(scratch);
    // A base twelve directories below the scratch directory.
    std::string base = mail.base;
    for (int depth = 0; depth < 12; ++depth) {
      base += "/d" + std::to_string(depth);
      make_dir(base);
    }
    const std::string start = scratch / "start";
    make_dir(start);
    run_options options = mail.options(bad_line + rest, {{"DOVRIN", base}});
    options.cwd = start;
    // A sanitizer build's leak check opens files of its own at the end,
    // which the lowest limits leave no descriptor for; its other checks stay.
    options.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    options.prefix = {"/bin/sh", "-c",
                      "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\""};
    run_result got = run_dovrin(options);
    ASSERT_FALSE(got.timed_out);
    EXPECT_EQ(got.signal, 0);
    EXPECT_TRUE(list_dir(start).empty()) << "something was made in the start directory";
    if (limit >= 6) {
      EXPECT_EQ(got.status, 33) << got.error_output;
      EXPECT_EQ(list_dir(mail.base + "/d0").size(), 1u);
      const std::vector<std::string> saved = list_dir(base + "/Errors");
      ASSERT_EQ(saved.size(), 1u);
      EXPECT_TRUE(
          bytes_equal(read_file(base + "/Errors/" + saved[0]),
                      "Error: Header line corrupted (bad checksum field)\n" + bad_line + rest));
    } else {
      EXPECT_EQ(got.status, 44);
      EXPECT_EQ(without_progress(got.error_output), "Can't save broken batch!\n");
      EXPECT_TRUE(list_dir(base).empty()) << "an Errors was made and left behind";
    }
  }
}

}  // namespace
}  // namespace dovrin::test
