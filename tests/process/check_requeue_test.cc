// dovrin-check --requeue as a whole: what a stand-in wrapper is fed, as
// which user and with which DOVRIN, what becomes of the file for every way
// the wrapper ends, the refusals, and the real dovrin fed a saved batch
// byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "check_support.h"

namespace dovrin::test {
namespace {

// A spool with one saved batch, and a wrapper that records what it got:
// its standard input, its user, its DOVRIN and how many arguments, then
// ends as WRAPPER_END says (a status, or "signal" to be killed).
struct requeue_setup {
  explicit requeue_setup(const scratch_dir& scratch)
      : spool(scratch / "spool"),
        saved(spool + "/Errors/Er0k.300"),
        wrapper(scratch / "wrapper"),
        records(scratch / "records"),
        tools(scratch / "tools") {
    // Open to all: through runuser the wrapper runs as another user.
    ::chmod(scratch.path().c_str(), 0755);
    make_dir(spool, 0700);
    make_dir(spool + "/Errors", 0700);
    make_dir(records, 0777);
    // What the wrapper's script calls, and nothing of the system's else.
    make_dir(tools, 0755);
    install_system_tools(tools);
    write_file(wrapper,
               "#!/bin/sh\n"
               "/bin/cat >> \"$WRAPPER_RECORD/fed\"\n"
               "n=0\n"
               "while [ \"$n\" -lt \"${WRAPPER_PAUSES:-0}\" ]; do\n"
               "  printf 'dovrin: Sleeping\\ndovrin: Idle\\ndovrin: Regular priority\\n' >&2\n"
               "  n=$((n + 1))\n"
               "done\n"
               "[ -z \"$WRAPPER_SAYS\" ] || echo \"$WRAPPER_SAYS\" >&2\n"
               "/usr/bin/id -u > \"$WRAPPER_RECORD/uid\"\n"
               "printf '%s' \"$DOVRIN\" > \"$WRAPPER_RECORD/dovrin\"\n"
               "echo $# > \"$WRAPPER_RECORD/arguments\"\n"
               "case \"$WRAPPER_END\" in\n"
               "  signal) kill -9 $$ ;;\n"
               "  *) exit \"$WRAPPER_END\" ;;\n"
               "esac\n",
               0755);
  }
  environment env(const std::string& end, const environment& more = {}) const {
    environment all = {
        {"PATH", tools}, {"DOVRIN", spool}, {"WRAPPER_RECORD", records}, {"WRAPPER_END", end}};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  bool fed() const { return ::access((records + "/fed").c_str(), F_OK) == 0; }
  bool kept() const { return ::access(saved.c_str(), F_OK) == 0; }
  std::string spool, saved, wrapper, records, tools;
};

const std::string batch = record("alice", "hello\n") + record("bob carol", "second message\n");

// Catches a file removed when the batch was neither delivered nor saved
// anew, kept when it was, a wrapper fed the "Error:" line or carriage
// returns, or a wrapper that does not get the spool as its DOVRIN.
TEST(dovrin_check_requeue, the_file_follows_the_wrappers_status) {
  struct end_case {
    const char* name;
    std::string end;
    bool want_kept;
    int want_status;
    std::string want_said;
  };
  const std::vector<end_case> cases = {
      {"delivered", "0", false, 0,
       "delivered: the wrapper took the whole batch and ended with status 0; the file is removed"},
      {"saved anew", "33", false, 1,
       "the wrapper ended with status 33: the records before the new failure were delivered, and "
       "the rest is in a new saved file, which the new notice to postmaster names; this file is "
       "removed"},
      {"not saved", "44", true, 1, "the wrapper ended with status 44: the rest could not be saved"},
      {"set-up refused", "75", true, 1, "nothing was delivered; the file is kept"},
      {"killed", "signal", true, 1, "the wrapper was ended by signal 9"},
      {"another status", "3", true, 1, "ended with status 3, which is neither delivered nor saved"},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    requeue_setup setup(scratch);
    write_file(setup.saved, "Error: Can't send\r\n" + batch, 0600);
    const run_result got =
        run_check({"--requeue", "--wrapper", setup.wrapper, setup.saved}, setup.env(c.end));
    EXPECT_EQ(got.status, c.want_status) << got.error_output;
    EXPECT_EQ(setup.kept(), c.want_kept);
    EXPECT_NE((got.output + got.error_output).find(c.want_said), std::string::npos)
        << got.output << got.error_output;
    EXPECT_TRUE(bytes_equal(read_file(setup.records + "/fed"), batch));
    EXPECT_EQ(read_file(setup.records + "/dovrin"), setup.spool);
    EXPECT_EQ(read_file(setup.records + "/arguments"), "0\n");
    EXPECT_EQ(read_file(setup.records + "/uid"), std::to_string(::geteuid()) + "\n");
  }
}

// Catches the wrapper's pause lines shown (three and more per record), a
// line of its own lost, or the records it handed over miscounted.
TEST(dovrin_check_requeue, the_wrappers_pauses_become_one_line) {
  scratch_dir scratch;
  requeue_setup setup(scratch);
  write_file(setup.saved, "Error: Can't send\n" + batch, 0600);
  const run_result got =
      run_check({"--requeue", "--wrapper", setup.wrapper, setup.saved},
                setup.env("0", {{"WRAPPER_PAUSES", "2"}, {"WRAPPER_SAYS", "rmail: a word"}}));
  EXPECT_EQ(got.status, 0) << got.error_output;
  EXPECT_EQ(got.error_output, setup.saved + ": wrapper: rmail: a word\n");
  EXPECT_TRUE(has_line(got.output, setup.saved + ": 2 of 2 records went to rmail")) << got.output;
  EXPECT_EQ(got.output.find("dovrin: "), std::string::npos) << got.output;
}

// Catches a second file not requeued after the first, --all missing a
// saved batch or feeding one with a fault, a file with a fault stopping
// the others, or the status not the worst of them.
TEST(dovrin_check_requeue, several_files_and_all_of_the_spools) {
  scratch_dir scratch;
  requeue_setup setup(scratch);
  const std::string errors = setup.spool + "/Errors";
  const std::string one = record("alice", "one\n");
  const std::string two = record("bob", "two\n");
  write_file(errors + "/Er0a.000", "Error: Can't send\n" + one, 0600);
  write_file(errors + "/Er0b.000", "Error: Header line corrupted (bad length)\n00x0001 abcd c\nx",
             0600);
  write_file(errors + "/Er0c.000", "Error: Can't send\n" + two, 0600);
  set_modified(errors + "/Er0c.000", 1766000000);
  set_modified(errors + "/Er0a.000", 1766000100);
  set_modified(errors + "/Er0b.000", 1766000200);

  const run_result all =
      run_check({"--requeue", "--all", "--wrapper", setup.wrapper}, setup.env("0"));
  EXPECT_EQ(all.status, 1) << all.error_output;
  // The oldest first; the one with a fault left as it is.
  EXPECT_TRUE(bytes_equal(read_file(setup.records + "/fed"), two + one));
  EXPECT_EQ(list_dir(errors), std::vector<std::string>{"Er0b.000"});
  EXPECT_NE(all.error_output.find("Er0b.000: not requeued: it still has a fault"),
            std::string::npos)
      << all.error_output;

  write_file(scratch / "first", one, 0600);
  write_file(scratch / "second", two, 0600);
  ::unlink((setup.records + "/fed").c_str());
  const run_result named =
      run_check({"--requeue", "--wrapper", setup.wrapper, scratch / "first", scratch / "second"},
                setup.env("0"));
  EXPECT_EQ(named.status, 0) << named.error_output;
  EXPECT_TRUE(bytes_equal(read_file(setup.records + "/fed"), one + two));
  EXPECT_EQ(::access((scratch / "first").c_str(), F_OK), -1);
  EXPECT_EQ(::access((scratch / "second").c_str(), F_OK), -1);
}

// Catches a file with a fault fed to the wrapper without --force, or
// --force ignored.
TEST(dovrin_check_requeue, a_file_still_at_fault_is_fed_only_when_forced) {
  scratch_dir scratch;
  requeue_setup setup(scratch);
  const std::string faulty = record("alice", "hello\n") + "00x0005 abcd bob\nworld";
  write_file(setup.saved, "Error: Header line corrupted (bad length)\n" + faulty, 0600);
  const run_result refused =
      run_check({"--requeue", "--wrapper", setup.wrapper, setup.saved}, setup.env("0"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(setup.fed());
  EXPECT_TRUE(setup.kept());
  EXPECT_NE(
      refused.error_output.find(
          ": fault at record 2, header line at offset 67: Header line corrupted (bad length)"),
      std::string::npos)
      << refused.error_output;
  EXPECT_NE(refused.error_output.find("not requeued: it still has a fault"), std::string::npos);

  const run_result forced =
      run_check({"--requeue", "--force", "--wrapper", setup.wrapper, setup.saved}, setup.env("0"));
  EXPECT_EQ(forced.status, 0) << forced.error_output;
  EXPECT_TRUE(bytes_equal(read_file(setup.records + "/fed"), faulty));
  EXPECT_FALSE(setup.kept());
}

// Catches a link followed to another file, whose bytes would go to the
// spool's owner, or a file requeued whose spool cannot be told.
TEST(dovrin_check_requeue, refuses_a_link_and_a_spool_it_cannot_find) {
  scratch_dir scratch;
  requeue_setup setup(scratch);
  write_file(scratch / "elsewhere", batch, 0600);
  ASSERT_EQ(::symlink((scratch / "elsewhere").c_str(), setup.saved.c_str()), 0);
  const run_result link =
      run_check({"--requeue", "--wrapper", setup.wrapper, setup.saved}, setup.env("0"));
  EXPECT_EQ(link.status, 2);
  EXPECT_NE(link.error_output.find("cannot be opened: not a plain file (a link is not followed); "
                                   "not requeued"),
            std::string::npos)
      << link.error_output;
  EXPECT_FALSE(setup.fed());

  write_file(scratch / "plain", batch, 0600);
  environment no_spool = setup.env("0");
  no_spool[1].second = scratch / "no spool";
  const run_result missing =
      run_check({"--requeue", "--wrapper", setup.wrapper, scratch / "plain"}, no_spool);
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.error_output.find("is not a directory; nothing requeued"), std::string::npos)
      << missing.error_output;
  EXPECT_FALSE(setup.fed());
  EXPECT_EQ(::access((scratch / "plain").c_str(), F_OK), 0);
}

// Catches a wrapper named without a directory taken from the current
// directory (where anyone who can write there plants one) instead of
// along PATH, a relative PATH element taken from anywhere but the
// directory we started in, or a name found nowhere fed to nothing without
// a word.
TEST(dovrin_check_requeue, a_wrapper_named_alone_is_found_along_path) {
  struct naming_case {
    const char* name;
    std::string path_dirs;  // after the setup's tools
    std::string given;
    int want_status;
    std::string want_said;
  };
  const std::vector<naming_case> cases = {
      {"an absolute PATH element", "", "requeue-wrapper", 0, "fed to "},
      {"a relative PATH element", "bin", "requeue-wrapper", 0, "fed to bin/requeue-wrapper"},
      {"on no PATH element", "/nonexistent/dovrin-test", "requeue-wrapper", 2,
       "no requeue-wrapper along PATH; nothing requeued"},
  };
  for (const naming_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    requeue_setup setup(scratch);
    write_file(setup.saved, "Error: Can't send\n" + batch, 0600);
    const std::string bin = scratch / "bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    write_file(bin + "/requeue-wrapper", read_file(setup.wrapper), 0755);
    // Where we stand: a wrapper of that name that only tells it ran.
    const std::string planted = scratch / "planted";
    write_file(scratch / "requeue-wrapper", "#!/bin/sh\n: > '" + planted + "'\nexit 0\n", 0755);
    run_options run;
    run.binary = check_path();
    run.args = {"--requeue", "--wrapper", c.given, setup.saved};
    run.env = setup.env("0");
    run.env[0].second += ":" + (c.path_dirs.empty() ? bin : c.path_dirs);
    run.cwd = scratch.path();
    const run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, c.want_status) << got.error_output;
    EXPECT_NE((got.output + got.error_output).find(c.want_said), std::string::npos)
        << got.output << got.error_output;
    EXPECT_NE(::access(planted.c_str(), F_OK), 0) << "the current directory's wrapper ran";
    EXPECT_EQ(setup.fed(), c.want_status == 0);
    EXPECT_EQ(setup.kept(), c.want_status != 0);
  }
}

// Catches root feeding the wrapper as itself instead of as the spool's
// owner, or a user who is neither being let feed another's spool.
TEST(dovrin_check_requeue, runs_the_wrapper_as_the_spools_owner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a spool as another user";
  if (::access("/usr/sbin/runuser", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/runuser";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/setpriv";
  scratch_dir scratch;
  requeue_setup setup(scratch);
  write_file(setup.saved, "Error: Can't send\n" + batch, 0600);
  for (const std::string& path : {setup.spool, setup.spool + "/Errors", setup.saved}) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
  }
  const run_result got =
      run_check({"--requeue", "--wrapper", setup.wrapper, setup.saved}, setup.env("0"));
  EXPECT_EQ(got.status, 0) << got.error_output;
  EXPECT_EQ(read_file(setup.records + "/uid"), "65534\n");
  EXPECT_TRUE(bytes_equal(read_file(setup.records + "/fed"), batch));
  EXPECT_NE(got.output.find("fed to /usr/sbin/runuser -u nobody -- " + setup.wrapper),
            std::string::npos)
      << got.output;
  EXPECT_FALSE(setup.kept());

  // The spool is root's now; nobody may not feed it.
  for (const std::string& path : {setup.spool, setup.spool + "/Errors"}) {
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  write_file(scratch / "plain", batch, 0644);
  run_options as_nobody;
  as_nobody.binary = check_path();
  as_nobody.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  as_nobody.args = {"--requeue", "--wrapper", setup.wrapper, scratch / "plain"};
  as_nobody.env = setup.env("0");
  ::unlink((setup.records + "/fed").c_str());
  const run_result refused = run_dovrin(as_nobody);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.error_output.find("belongs to root: run this as that user, or as root"),
            std::string::npos)
      << refused.error_output;
  EXPECT_FALSE(setup.fed());
}

// Catches a saved batch that the real dovrin, fed by --requeue, does not
// deliver byte for byte, or a new failure whose rest is not what is left
// of the file, while the file itself goes in both cases.
TEST(dovrin_check_requeue, the_real_dovrin_delivers_a_saved_batch_byte_for_byte) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  const std::string first = patterned_body(150000, 1);
  const std::string second = "Subject: two\r\n\r\nbody\r\n";
  const std::string after = record("dave", "after the new failure\n");
  struct dovrin_case {
    const char* name;
    std::string saved;
    std::vector<std::string> extra;
    int want_dovrin;
    std::vector<std::string> want_bodies;
    std::string want_new_saved;  // empty: none
  };
  const std::vector<dovrin_case> cases = {
      {"mended, delivered",
       "Error: Can't send\n" + record("alice bob", first) + record("carol", second),
       {},
       0,
       {first, "Subject: two\n\nbody\n"},
       ""},
      {"a new failure, saved anew",
       "Error: Can't send\n" + record("alice", first) + "0000003 abcd -x\nabc" + after,
       {"--force"},
       33,
       {first},
       "Error: Header line corrupted (bad dest address)\n0000003 abcd -x\nabc" + after},
  };
  for (const dovrin_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string errors = mail.base + "/Errors";
    for (const std::string& name : list_dir(errors)) ::unlink((errors + "/" + name).c_str());
    for (const std::string& name : list_dir(mail.records)) {
      for (const std::string& part : list_dir(mail.records + "/" + name)) {
        ::unlink((mail.records + "/" + name + "/" + part).c_str());
      }
      ::rmdir((mail.records + "/" + name).c_str());
    }
    ::mkdir(errors.c_str(), 0700);
    write_file(errors + "/Er0k.300", c.saved, 0600);
    std::vector<std::string> args = {"--requeue", "--wrapper", dovrin_nopause_path()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(errors + "/Er0k.300");
    const run_result got = run_check(args, mail.env());
    EXPECT_EQ(got.status, c.want_dovrin == 0 ? 0 : 1) << got.error_output;
    EXPECT_NE(got.output.find(" as the owner of " + mail.base), std::string::npos) << got.output;
    // One line for the records dovrin paused after, none of its pauses.
    EXPECT_NE((got.output + got.error_output)
                  .find(errors + "/Er0k.300: " + std::to_string(c.want_bodies.size()) + " of " +
                        (c.want_dovrin == 0 ? "2 records" : "1 record") + " went to rmail"),
              std::string::npos)
        << got.output << got.error_output;
    EXPECT_EQ((got.output + got.error_output).find("dovrin: Sleeping"), std::string::npos);
    EXPECT_EQ(::access((errors + "/Er0k.300").c_str(), F_OK), -1) << "the file is still there";
    collect_leftovers();
    std::vector<std::string> bodies;
    for (const rmail_call& call : recorded_calls(mail.records)) {
      if (call.argv[1] != "postmaster") bodies.push_back(call.input);
    }
    ASSERT_EQ(bodies.size(), c.want_bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_TRUE(bytes_equal(bodies[i], c.want_bodies[i])) << "record " << i + 1;
    }
    const std::vector<std::string> left = list_dir(errors);
    if (c.want_new_saved.empty()) {
      EXPECT_TRUE(left.empty());
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(bytes_equal(read_file(errors + "/" + left[0]), c.want_new_saved));
      EXPECT_TRUE(has_line(got.error_output,
                           errors + "/Er0k.300: new saved file " + errors + "/" + left[0]))
          << got.error_output;
    }
  }
}

}  // namespace
}  // namespace dovrin::test
