// The broken-batch store over the in-memory platform: where the file goes,
// what it is called, what it holds, and how write failures are answered.
#include "recovery/broken_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_test.h"

namespace dovrin::test {
namespace {

using namespace std::string_literals;

using environment = std::vector<std::pair<std::string, std::string>>;

class broken_batch_test : public fake_test {
 protected:
  void SetUp() override {
    fake_test::SetUp();
    // The tests that loop over cases call fresh() for each one and then repeat this call, so that
    // every case has a mailer to start for postmaster. A new loop must do the same.
    install_rmail();
  }

  // Runs the header-error path over `rest` as the unread input; the status
  // the process ended with.
  int header_error_over(const std::string& rest, const char* fault = "bad length",
                        std::string header_line = "x0000001 0000 a") {
    world().input = rest;
    auto in = std::make_unique<input_stream>();
    pending_children pending;
    try {
      header_error(*in, pending, fault, header_line);
    } catch (const fake::process_ended& end) {
      return end.status;
    }
    ADD_FAILURE() << "header_error returned";
    return -1;
  }

  int save_over(const std::string& rest, const char* reason, const std::string& header_line,
                const std::string& data) {
    world().input = rest;
    auto in = std::make_unique<input_stream>();
    pending_children pending;
    try {
      save_broken_batch(*in, pending, reason, header_line, data.empty() ? nullptr : data.data(),
                        data.size());
    } catch (const fake::process_ended& end) {
      return end.status;
    }
    ADD_FAILURE() << "save_broken_batch returned";
    return -1;
  }

  // A fixed record for tests that care about the moment and not the content: the saved file begins
  // "Error: Can't send", then the header line, then "body" directly followed by `rest`. The
  // catching itself is done in save_over.
  int save_catching(const std::string& rest) {
    return save_over(rest, "Can't send", "0000004 0000 a", "body");
  }

  // The one child started, postmaster's; null when none was.
  const fake::child_record* postmaster() {
    // Two or more children also give null, so a test that asserts a non-null result also asserts
    // that the mailer was started just once. The pointer leads into the world's own list and
    // should not be kept across fresh().
    return world().children.size() == 1 ? &world().children[0] : nullptr;
  }
};

// The complete text expected on the mailer's input. Tests compare it whole, so the date must agree
// with the fake world's clock and each blank line counts. `name` is the bare file name without a
// directory, which is why tests check the mailer's working directory separately.
std::string notice_for(const std::string& reason, const std::string& name, bool write_error) {
  std::string text =
      "From uucp Tue Mar 05 14:07:09 1996\n"
      "From: uucp (UUCP Batch Mail Service)\n"
      "To: postmaster\n"
      "Subject: batch receiption failed\n"
      "\n"
      "ERROR: " +
      reason +
      ".\n"
      "Batch saved in " +
      name +
      "\n"
      "\n";
  // This paragraph speaks of writing only. A run can end in 44 without it, as when reading the
  // rest fails but all that arrived was written.
  if (write_error) text += "There was error writing " + name + "\n\n";
  return text;
}

// Catches the variables taken in the wrong order, an empty value skipped,
// or names matched loosely.
TEST_F(broken_batch_test, base_directory_from_the_environment) {
  struct base_case {
    const char* name;
    environment env;
    std::string want;
  };
  // Being set is what decides, not having a value: with DOVRIN="" and TMP="/t" the answer is "",
  // not "/t". The "/" answer is left for an environment where none of the three exact names
  // occurs.
  const std::vector<base_case> cases = {
      {"none set", {}, "/"},
      {"DOVRIN", {{"DOVRIN", "/d"}}, "/d"},
      {"DOVRIN before TMP and TEMP", {{"TEMP", "/e"}, {"TMP", "/t"}, {"DOVRIN", "/d"}}, "/d"},
      {"TMP before TEMP", {{"TEMP", "/e"}, {"TMP", "/t"}}, "/t"},
      {"TEMP alone", {{"TEMP", "/e"}}, "/e"},
      {"empty DOVRIN counts as set", {{"DOVRIN", ""}, {"TMP", "/t"}}, ""},
      {"empty TMP counts as set", {{"TMP", ""}, {"TEMP", "/e"}}, ""},
      {"letter case matters", {{"dovrin", "/d"}, {"Tmp", "/t"}, {"temp", "/e"}}, "/"},
      {"the first entry of a name wins", {{"TMP", "/first"}, {"TMP", "/second"}}, "/first"},
      {"a longer name is another name", {{"DOVRIN_DIR", "/d"}, {"TMPDIR", "/t"}}, "/"},
  };
  for (const base_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning replaces the whole environment, so nothing from the previous case is left and no
    // fresh() is needed here.
    world().environment = c.env;
    EXPECT_EQ(std::string(base_directory()), c.want);
  }
}

// One layout of directories and where the file must end up. `want_directory` is checked three
// ways: as the place of the file, as the mailer's working directory and, when `want_errors_made`
// is set, as the one directory created.
struct place_case {
  const char* name;
  environment env;
  std::function<void(fake::world&)> arrange;
  int want_status;
  std::string want_directory;  // where the file lies; "" for no file
  bool want_errors_made;
};

// Catches a file put where someone else could swap it (a neighbour's or
// shared Errors, a link), a fallback to the wrong directory, or an Errors
// made with the wrong mode.
TEST_F(broken_batch_test, where_the_file_lands) {
  const auto nothing = [](fake::world&) {};
  // The order of choice is Errors in the base, then the base itself, then the same from the
  // current directory, /var/spool/uucp here. With TMP=/tmp, an Errors that is a plain file gives
  // /tmp, while a /tmp that can't be entered gives /var/spool/uucp/Errors. A read-only /tmp ends
  // in 44 without trying the current directory. Status 33 stands for a batch saved whole.
  const std::vector<place_case> cases = {
      {"DOVRIN names a directory",
       {{"DOVRIN", "/var/spool/dovrin"}},
       [](fake::world& w) { w.entries["/var/spool/dovrin"] = fake::directory(fake::us, 0700); },
       33,
       "/var/spool/dovrin/Errors",
       true},
      {"nothing set: the root", {}, nothing, 33, "/Errors", true},
      {"TEMP alone", {{"TEMP", "/tmp"}}, nothing, 33, "/tmp/Errors", true},
      {"DOVRIN empty: the current directory",
       {{"DOVRIN", ""}, {"TMP", "/tmp"}},
       nothing,
       33,
       "/var/spool/uucp/Errors",
       true},
      {"base directory missing: the current directory",
       {{"DOVRIN", "/nowhere"}},
       nothing,
       33,
       "/var/spool/uucp/Errors",
       true},
      {"base directory not enterable",
       {{"TMP", "/tmp"}},
       [](fake::world& w) { w.unenterable.insert("/tmp"); },
       33,
       "/var/spool/uucp/Errors",
       true},
      {"Errors already there",
       {{"TMP", "/tmp"}},
       [](fake::world& w) { w.entries["/tmp/Errors"] = fake::directory(fake::us, 0700); },
       33,
       "/tmp/Errors",
       false},
      {"Errors is a plain file: the base itself",
       {{"TMP", "/tmp"}},
       [](fake::world& w) { w.entries["/tmp/Errors"] = fake::file("not a directory"); },
       33,
       "/tmp",
       false},
      {"Errors cannot be entered: the base itself",
       {{"TMP", "/tmp"}},
       [](fake::world& w) {
         // Owner and mode are acceptable, so being impossible to enter is the one reason left for
         // passing over this Errors.
         w.entries["/tmp/Errors"] = fake::directory(fake::us, 0700);
         w.unenterable.insert("/tmp/Errors");
       },
       33,
       "/tmp",
       false},
      {"nothing can be made anywhere on the way",
       {{"TMP", "/tmp"}},
       [](fake::world& w) { w.read_only.insert("/tmp"); },
       44,
       "",
       false},
      {"Errors owned by a neighbour: the base itself",
       {{"TMP", "/tmp"}},
       [](fake::world& w) { w.entries["/tmp/Errors"] = fake::directory(fake::neighbour, 0700); },
       33,
       "/tmp",
       false},
      {"Errors writable by its group: the base itself",
       {{"TMP", "/tmp"}},
       [](fake::world& w) { w.entries["/tmp/Errors"] = fake::directory(fake::us, 0770); },
       33,
       "/tmp",
       false},
      {"Errors sticky and open to all: the base itself",
       {{"TMP", "/tmp"}},
       [](fake::world& w) { w.entries["/tmp/Errors"] = fake::directory(fake::us, 01777); },
       33,
       "/tmp",
       false},
      {"Errors a link to a private directory of ours: not followed",
       {{"TMP", "/tmp"}},
       [](fake::world& w) {
         // The target would pass if it were named directly, being ours with mode 0700. The case
         // therefore fails only if the link is followed, and shows that a good target does not
         // excuse the link.
         w.entries["/var/spool/uucp/mine"] = fake::directory(fake::us, 0700);
         w.entries["/tmp/Errors"] = fake::link("/var/spool/uucp/mine");
       },
       33,
       "/tmp",
       false},
      {"Errors owned by the administrator",
       {{"TMP", "/tmp"}},
       [](fake::world& w) { w.entries["/tmp/Errors"] = fake::directory(fake::root, 0700); },
       33,
       "/tmp/Errors",
       false},
      {"base owned by a neighbour: where we stand",
       {{"DOVRIN", "/srv/drop"}},
       [](fake::world& w) {
         w.entries["/srv"] = fake::directory(fake::root);
         // Mode 0755 gives nobody but the owner write permission, so the refusal rests on the
         // owner alone. The next case turns this round: the owner is us and the mode, 0777, is at
         // fault.
         w.entries["/srv/drop"] = fake::directory(fake::neighbour, 0755);
       },
       33,
       "/var/spool/uucp/Errors",
       true},
      {"base open to all without the sticky bit: where we stand",
       {{"DOVRIN", "/srv/drop"}},
       [](fake::world& w) {
         w.entries["/srv"] = fake::directory(fake::root);
         w.entries["/srv/drop"] = fake::directory(fake::us, 0777);
       },
       33,
       "/var/spool/uucp/Errors",
       true},
      {"base a link to a trusted directory: followed",
       {{"DOVRIN", "/var/spool/batches"}},
       [](fake::world& w) { w.entries["/var/spool/batches"] = fake::link("uucp"); },
       33,
       "/var/spool/uucp/Errors",
       true},
  };
  for (const place_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    // The entries are appended to those the new world already has, not assigned over them. As the
    // first entry of a name wins, a DOVRIN, TMP or TEMP already in that world would hide the one
    // from the case.
    world().environment.insert(world().environment.end(), c.env.begin(), c.env.end());
    c.arrange(world());
    EXPECT_EQ(header_error_over("rest"), c.want_status);
    // With no directory to save in, the message on standard error is the sole report: a notice to
    // postmaster would name a file that does not exist.
    if (c.want_directory.empty()) {
      EXPECT_EQ(world().created_files, std::vector<std::string>{});
      EXPECT_EQ(world().standard_error, "Can't save broken batch!\n");
      EXPECT_EQ(postmaster(), nullptr);
      continue;
    }
    EXPECT_EQ(world().created_files, std::vector<std::string>{c.want_directory + "/Er0k.300"});
    // files_in returns a map, so a missing name yields an empty string here and the comparison
    // fails with a readable message. The expected bytes come from the default arguments of
    // header_error_over.
    EXPECT_EQ(fake::files_in(c.want_directory)["Er0k.300"],
              "Error: Header line corrupted (bad length)\nx0000001 0000 a\nrest");
    EXPECT_EQ(world().created_directories, c.want_errors_made
                                               ? std::vector<std::string>{c.want_directory}
                                               : std::vector<std::string>{});
    if (c.want_errors_made) {
      EXPECT_EQ(world().entries[c.want_directory].mode, 0700u);
      EXPECT_EQ(world().entries[c.want_directory].owner, fake::us);
    }
    // The next check follows the pointer, so this one has to stop the test. It leaves the whole
    // test function, and the remaining cases do not run.
    ASSERT_NE(postmaster(), nullptr);
    EXPECT_EQ(postmaster()->directory, c.want_directory)
        << "postmaster's rmail starts where the file is";
  }
}

// Catches a name formed from the wrong bits of the process identifier.
TEST_F(broken_batch_test, names_from_the_process_identifier) {
  // The name is "Er", a candidate character, one base-32 digit, a dot and three more digits, where
  // the digits run 0-9 then a-v. The low five bits of the identifier come before the dot and the
  // next three groups of five follow it, lowest first: 116 is 3 * 32 + 20, so 20 gives "k" and 3,
  // 0, 0 give "300".
  struct name_case {
    long pid;
    std::size_t index;
    std::string want;
  };
  // Index 0 gives the character 0, and 1 to 26 give a to z. Just 20 bits of the identifier count,
  // so 0x100000 yields the same name as 0 and 0xfffff the same as 0x7fffffff. Two processes can
  // thus arrive at one name, which the choice of candidates has to cope with. The last case puts a
  // different value in each group to show their order.
  const std::vector<name_case> cases = {
      {116, 0, "Er0k.300"},
      {116, 1, "Erak.300"},
      {116, 2, "Erbk.300"},
      {116, 26, "Erzk.300"},
      {1, 0, "Er01.000"},
      {0, 0, "Er00.000"},
      {31, 0, "Er0v.000"},
      {32, 0, "Er00.100"},
      {0xfffff, 0, "Er0v.vvv"},
      {0x100000, 0, "Er00.000"},
      {0x100000 + 116, 5, "Erek.300"},
      {0x7fffffff, 0, "Er0v.vvv"},
      {(1L << 15) * 10 + (1L << 10) * 11 + (1L << 5) * 12 + 13, 0, "Er0d.cba"},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE("pid " + std::to_string(c.pid) + ", candidate " + std::to_string(c.index));
    // The name is read back as a C string, so the buffer must have room for the eight characters
    // and a terminating NUL.
    char name[saved_name_size];
    form_candidate_name(c.pid, c.index, name);
    EXPECT_EQ(std::string(name), c.want);
  }
}

// The 27 paths for process identifier 116 in the order they are tried. The cases rely on this
// order when they take the last element as the final candidate.
std::vector<std::string> all_candidates() {
  std::vector<std::string> names;
  // The s suffix matters: a range-for over a bare string literal would also visit its terminating
  // NUL and add a 28th name.
  for (char c : "0abcdefghijklmnopqrstuvwxyz"s) names.push_back("/Errors/Er"s + c + "k.300");
  return names;
}

// The three lists are ways for a name to be taken. `files` and `links` are in place before the
// run, while `appear` holds names that look free when tested and are gone by the time of creation,
// so the creation itself must refuse an existing name.
struct candidate_case {
  const char* name;
  std::vector<std::string> files;   // already there
  std::vector<std::string> links;   // dangling links already there
  std::vector<std::string> appear;  // turn up between the test and the creation
  int want_status;
  std::string want_name;  // "" for none
};

// Catches a name taken over something that exists, a candidate skipped,
// or the rest read (and so lost) when no name was free.
TEST_F(broken_batch_test, candidate_order) {
  std::vector<std::string> all = all_candidates();
  std::vector<std::string> all_but_last(all.begin(), all.end() - 1);
  // After a collision the search moves on to the next character and does not start again. In "the
  // last one appears too" 26 names are taken and the 27th is lost at its creation, so nothing is
  // left and the answer is 44, as when all are taken from the start.
  const std::vector<candidate_case> cases = {
      {"free", {}, {}, {}, 33, "Er0k.300"},
      {"first taken", {"/Errors/Er0k.300"}, {}, {}, 33, "Erak.300"},
      {"first two taken", {"/Errors/Er0k.300", "/Errors/Erak.300"}, {}, {}, 33, "Erbk.300"},
      {"a gap is used", {"/Errors/Er0k.300", "/Errors/Erbk.300"}, {}, {}, 33, "Erak.300"},
      {"dangling link counts as taken", {}, {"/Errors/Er0k.300"}, {}, 33, "Erak.300"},
      {"name appears before the creation", {}, {}, {"/Errors/Er0k.300"}, 33, "Erak.300"},
      {"two appear", {}, {}, {"/Errors/Er0k.300", "/Errors/Erak.300"}, 33, "Erbk.300"},
      {"only the last is free", all_but_last, {}, {}, 33, "Erzk.300"},
      {"the last one appears too", all_but_last, {}, {all.back()}, 44, ""},
      {"all 27 taken", all, {}, {}, 44, ""},
  };
  for (const candidate_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    world().entries["/Errors"] = fake::directory(fake::us, 0700);
    // Each old file holds its own path, so the check after the run can tell an untouched file from
    // one replaced or emptied.
    for (const std::string& f : c.files) world().entries[f] = fake::file("old " + f);
    // The target does not exist, so a test for existence that follows links would call the name
    // free.
    for (const std::string& f : c.links) world().entries[f] = fake::link("/nowhere");
    for (const std::string& f : c.appear) world().appear_on_create.insert(f);
    // The count is taken before the run because the input may be read only once a file is open to
    // receive it. If no name can be had, the count must not move, and the unread batch is still
    // there for whoever owns the input.
    const std::size_t reads_before = world().reads.size();
    EXPECT_EQ(header_error_over("rest of the batch"), c.want_status);
    for (const std::string& f : c.files)
      EXPECT_EQ(world().entries[f].bytes, "old " + f) << "overwritten";
    if (c.want_name.empty()) {
      EXPECT_EQ(world().standard_error, "Can't save broken batch!\n");
      EXPECT_TRUE(world().created_files.empty());
      EXPECT_TRUE(world().children.empty()) << "postmaster told of a batch that was not saved";
      EXPECT_EQ(world().reads.size(), reads_before) << "the rest was read and lost";
    } else {
      EXPECT_EQ(world().created_files, std::vector<std::string>{"/Errors/" + c.want_name});
      EXPECT_EQ(world().standard_error, "");
    }
  }
}

// Catches a failure that is not a name taken retried under every name.
TEST_F(broken_batch_test, a_creation_failure_is_not_retried_under_another_name) {
  world().create_fails = true;
  EXPECT_EQ(header_error_over("rest"), 44);
  int creations = 0;
  // rfind with position 0 is a test for a prefix, and its bool adds 0 or 1. The event log is
  // counted because it shows attempts, and this one attempt makes no file.
  for (const std::string& e : world().events) creations += e.rfind("create ", 0) == 0;
  EXPECT_EQ(creations, 1);
  EXPECT_EQ(world().standard_error, "Can't save broken batch!\n");
}

// One record and the exact file it must give. `data` is used only when `header_fault` is false;
// header_error_over has no parameter for it.
struct content_case {
  const char* name;
  bool header_fault;  // through header_error, else save_broken_batch
  const char* why;    // the fault text, or the reason
  std::string header_line;
  std::string data;  // the body bytes already read
  std::string rest;  // the unread input, raw
  std::string want_file;
};

// Catches a byte of the rest lost, doubled or untranslated, and a wrong
// first line or header line.
TEST_F(broken_batch_test, the_file_bytes) {
  // The same 3000 records twice, as they arrive with CR LF and as they must be saved with LF
  // alone. That is 88890 bytes raw and 85890 saved, one CR less for each record.
  std::string big_raw;
  std::string big;
  for (int i = 0; i < 3000; ++i) {
    big_raw += "0000010 0000 r" + std::to_string(i) + "\r\n0123456789";
    big += "0000010 0000 r" + std::to_string(i) + "\n0123456789";
  }
  // `want_file` is the reason line, the header line with a newline added, `data` as it is, then
  // the rest with CR LF turned into LF and cut at byte 26. Strings with NUL bytes need the s
  // suffix or they would end at the first one. The literal with \x1a is split because the "ef"
  // after it would be read as more hexadecimal digits.
  const std::vector<content_case> cases = {
      {"header error, nothing after", true, "bad length", "x", "", "",
       "Error: Header line corrupted (bad length)\nx\n"},
      {"header error, the unread body and the rest follow", true, "no dest address",
       "0000004 0000 ", "", "body\r\n0000002 0000 b\nok",
       "Error: Header line corrupted (no dest address)\n0000004 0000 \nbody\n0000002 0000 b\nok"},
      {"the rest is cut at byte 26", true, "bad length", "l", "",
       "ab\r\ncd\x1a"
       "ef\r\n",
       "Error: Header line corrupted (bad length)\nl\nab\ncd"},
      {"a header line holding NUL bytes is written whole", true, "missing newline",
       "0000001 \0 a\0b"s, "", "next",
       "Error: Header line corrupted (missing newline)\n0000001 \0 a\0b\nnext"s},
      {"the longest reason", true, "no space after checksum", "0000001 0000x", "", "",
       "Error: Header line corrupted (no space after checksum)\n0000001 0000x\n"},
      {"can't read data: the partial body ends the file", false, "Can't read data",
       "0000010 0000 a", "part", "", "Error: Can't read data\n0000010 0000 a\npart"},
      {"can't read data with no body byte", false, "Can't read data", "h", "", "",
       "Error: Can't read data\nh\n"},
      {"can't send: the body, then the later records unchanged", false, "Can't send",
       "0000004 0000 a", "bo\0y"s, "0000001 0000 b\r\nx",
       "Error: Can't send\n0000004 0000 a\nbo\0y0000001 0000 b\nx"s},
      {"a rest many copy buffers long", true, "bad length", "h", "", big_raw,
       "Error: Header line corrupted (bad length)\nh\n" + big},
  };
  for (const content_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    // An odd size that does not line up with the records. Were each read to give 999 bytes, the
    // 13th would end at byte 12987, right between the CR and the LF of record r451, so the
    // translation has to remember a CR from one read to the next.
    world().chunk_sizes = {999};
    int status = c.header_fault ? header_error_over(c.rest, c.why, c.header_line)
                                : save_over(c.rest, c.why, c.header_line, c.data);
    EXPECT_EQ(status, 33);
    std::map<std::string, std::string> saved = fake::files_in("/Errors");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.begin()->first, "Er0k.300");
    EXPECT_TRUE(bytes_equal(saved.begin()->second, c.want_file));
  }
}

// Catches a file others can read, one not on stable storage (or its
// directory entry not) before postmaster is told, or one still open or not
// kept when the notice goes out.
TEST_F(broken_batch_test, a_sound_save_is_private_durable_and_kept_before_postmaster_is_told) {
  EXPECT_EQ(header_error_over("rest\n"), 33);
  const fake::node& file = world().entries["/Errors/Er0k.300"];
  EXPECT_EQ(file.mode, 0600u);
  EXPECT_EQ(file.owner, fake::us);
  ASSERT_TRUE(file.size_at_sync.has_value()) << "never flushed to storage";
  // The size at the flush must equal the final size, so no byte was added later. The next check
  // also covers bytes rewritten in place, which would leave the size as it was.
  EXPECT_EQ(*file.size_at_sync, file.bytes.size());
  EXPECT_FALSE(file.written_after_sync);
  EXPECT_EQ(file.open_handles, 0);
  EXPECT_TRUE(file.kept);
  // A position that is not below `end` means the event was not logged. As the comparisons form a
  // chain up to `started`, the one assertion against `end` covers all the events before it.
  const std::size_t end = world().events.size();
  const std::size_t made = fake::event_position("mkdir Errors");
  const std::size_t base_synced = fake::event_position("sync directory /");
  const std::size_t created = fake::event_position("create Er0k.300");
  const std::size_t entry_synced = fake::event_position("sync directory /Errors");
  const std::size_t synced = fake::event_position("sync Er0k.300");
  const std::size_t closed = fake::event_position("close Er0k.300");
  const std::size_t kept = fake::event_position("keep Er0k.300");
  const std::size_t started = fake::event_position("start /usr/bin/rmail");
  ASSERT_LT(started, end);
  EXPECT_LT(made, base_synced) << "a new Errors must reach storage with its parent's entry";
  EXPECT_LT(base_synced, created);
  // Flushing a file does not by itself store its name, so the directory is flushed too. Both
  // flushes, the close and the keep must come before the mailer starts, since the notice tells
  // postmaster that the batch is saved.
  EXPECT_LT(created, entry_synced);
  EXPECT_LT(entry_synced, synced);
  EXPECT_LT(synced, closed);
  EXPECT_LT(closed, kept);
  EXPECT_LT(kept, started);
  ASSERT_NE(postmaster(), nullptr);
  EXPECT_EQ(postmaster()->received,
            notice_for("Header line corrupted (bad length)", "Er0k.300", false));
  EXPECT_EQ(postmaster()->directory, "/Errors");
  expect_clean_end();
}

struct write_error_case {
  const char* name;
  std::function<void(fake::world&)> arrange;
  // The file must be the first `want_file_size` bytes of the full content, whatever went wrong. A
  // failed flush therefore still expects `full`: the bytes were written and only their storage is
  // in doubt.
  std::size_t want_file_size;  // of the full content, when smaller
  int want_status;
};

// Catches a write failure that still ends in 33 (the caller would delete
// its copy of a batch not kept whole), a copy that stops at the first
// failure, or a notice that does not say so.
TEST_F(broken_batch_test, the_write_error_answer) {
  // This is 44 bytes long, so the full file has 50044. With room for 10 bytes the file is "Error:
  // Hea"; with room for 20000 it holds the two lines and 19956 bytes of the rest.
  const std::string header = "Error: Header line corrupted (bad length)\nh\n";
  const std::string rest(50000, 'r');
  const std::size_t full = header.size() + rest.size();
  const std::vector<write_error_case> cases = {
      {"everything fits", [](fake::world&) {}, full, 33},
      {"the disk holds exactly the file", [full](fake::world& w) { w.disk_space = full; }, full,
       33},
      {"disk full inside the first line", [](fake::world& w) { w.disk_space = 10; }, 10, 44},
      {"disk full at once", [](fake::world& w) { w.disk_space = 0; }, 0, 44},
      {"disk full in the rest", [](fake::world& w) { w.disk_space = 20000; }, 20000, 44},
      {"disk one byte short", [full](fake::world& w) { w.disk_space = full - 1; }, full - 1, 44},
      {"flushing the file fails", [](fake::world& w) { w.file_sync_fails = true; }, full, 44},
      {"flushing the file's directory fails",
       [](fake::world& w) { w.directory_sync_fails = {"/Errors"}; }, full, 44},
      {"flushing the base after a new Errors fails",
       [](fake::world& w) { w.directory_sync_fails = {"/"}; }, full, 44},
      {"the base is not flushed when Errors was there",
       [](fake::world& w) {
         // With Errors already there the run adds no entry to the base and has no need to flush
         // it. The same failing flush of "/" that gives 44 in the case above must go unnoticed
         // here.
         w.entries["/Errors"] = fake::directory(fake::us, 0700);
         w.directory_sync_fails = {"/"};
       },
       full, 33},
  };
  for (const write_error_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    c.arrange(world());
    EXPECT_EQ(header_error_over(rest, "bad length", "h"), c.want_status);
    EXPECT_TRUE(bytes_equal(fake::files_in("/Errors")["Er0k.300"],
                            (header + rest).substr(0, c.want_file_size)));
    // The input is read to its end even when the disk is full from the first byte, so whoever
    // writes to it is not cut off by the failure.
    EXPECT_EQ(world().input_delivered, rest.size())
        << "the copy must go on to the end of the input";
    ASSERT_NE(postmaster(), nullptr);
    // Here 44 and the extra paragraph go together because each failure in the table is one of
    // writing or flushing.
    EXPECT_EQ(postmaster()->received,
              notice_for("Header line corrupted (bad length)", "Er0k.300", c.want_status == 44));
    EXPECT_EQ(world().standard_error, "");
  }
}

// Catches a rest cut short by a read failure passed off as kept whole.
TEST_F(broken_batch_test, a_read_failure_in_the_rest_keeps_what_arrived_and_ends_in_44) {
  // The input breaks off after 30 of its 100 bytes. The file must hold its two opening lines and
  // those 30 bytes, and the status must be 44, because 33 would claim the whole batch was saved.
  world().input_fails_after = 30;
  EXPECT_EQ(header_error_over(std::string(100, 'r'), "bad length", "h"), 44);
  EXPECT_EQ(fake::files_in("/Errors")["Er0k.300"],
            "Error: Header line corrupted (bad length)\nh\n" + std::string(30, 'r'));
  ASSERT_NE(postmaster(), nullptr);
  // Nothing went wrong with the writing, so the notice does not claim it.
  EXPECT_EQ(postmaster()->received,
            notice_for("Header line corrupted (bad length)", "Er0k.300", false));
}

// Catches a file created in a directory where someone else could rename
// it away and plant another under its name, which postmaster would then
// feed to the mailer.
TEST_F(broken_batch_test, no_trusted_directory_on_the_way_saves_nothing) {
  struct untrusted_case {
    const char* name;
    std::function<void(fake::world&)> arrange;
  };
  // Builds the arrangement for one owner and mode. Errors gets the same owner and mode as the
  // directory around it, so neither can serve. The inner lambda captures by copy because it is
  // called after this one has returned.
  const auto shared = [](unsigned mode, fake::user_id owner, bool with_errors = true) {
    return [mode, owner, with_errors](fake::world& w) {
      w.entries["/srv"] = fake::directory(fake::root);
      w.entries["/srv/drop"] = fake::directory(owner, mode);
      if (with_errors) w.entries["/srv/drop/Errors"] = fake::directory(owner, mode);
      // DOVRIN names this directory too, so the fallback from the base to the current directory
      // leads back to the same place and no choice is left.
      w.current_directory = "/srv/drop";
    };
  };
  const std::vector<untrusted_case> cases = {
      {"ours, open to all", shared(0777, fake::us)},
      // A private Errors of our own making is no help there: it could be
      // renamed away and replaced as a whole.
      {"ours, open to all, no Errors yet", shared(0777, fake::us, false)},
      {"ours, writable by the group", shared(0775, fake::us)},
      {"a neighbour's, private to them", shared(0700, fake::neighbour)},
      {"a neighbour's, sticky", shared(01777, fake::neighbour)},
  };
  for (const untrusted_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    world().environment.emplace_back("DOVRIN", "/srv/drop");
    c.arrange(world());
    // Counted after the arrangement and before the run, so the difference is what the run itself
    // left behind, of whatever kind.
    const std::size_t entries_before = world().entries.size();
    EXPECT_EQ(header_error_over("rest of the batch"), 44);
    EXPECT_EQ(world().standard_error, "Can't save broken batch!\n");
    EXPECT_EQ(world().created_files, std::vector<std::string>{});
    EXPECT_EQ(world().created_directories, std::vector<std::string>{});
    EXPECT_EQ(world().entries.size(), entries_before) << "something was created";
    EXPECT_EQ(world().input_delivered, 0u) << "the rest was read and lost";
    EXPECT_EQ(postmaster(), nullptr);
  }
}

// Catches a directory whose trust could not be told (no descriptor or
// memory left for the walk) taken for one others may write to, so that the
// log gives the operator the wrong fault to mend, or a file or Errors made
// there all the same.
TEST_F(broken_batch_test, a_judgement_that_cannot_be_made_saves_nothing_and_says_why) {
  world().environment.emplace_back("TMP", "/tmp");
  world().judgement_fails = true;
  EXPECT_EQ(header_error_over("rest of the batch"), 44);
  EXPECT_EQ(world().standard_error, "Can't save broken batch!\n");
  EXPECT_EQ(world().created_files, std::vector<std::string>{});
  EXPECT_EQ(world().created_directories, std::vector<std::string>{});
  EXPECT_EQ(postmaster(), nullptr);
  ASSERT_FALSE(world().log.empty());
  const std::string& line = world().log.back().text;
  EXPECT_NE(line.find(": the directory it would go in could not be judged: no descriptor or "
                      "memory left"),
            std::string::npos)
      << line;
}

// Catches an end request that leaves a half-written file looking like a
// saved batch, removes a file already kept, or, once it is kept, ends the
// run before postmaster has the whole notice (the caller would keep and
// feed again a batch whose rest is saved) or with a status that does not
// say so.
TEST_F(broken_batch_test, an_end_request_removes_the_file_until_it_is_kept_then_waits) {
  struct request_case {
    const char* name;
    std::string on;  // the event the request follows
    bool want_kept;  // the file stays, the notice is sent whole and the run ends 33
  };
  // The event "keep Er0k.300" is the turning point. Before it a request removes the file and ends
  // the run at once with the request's own status; from it on the request is held back until the
  // notice is complete, and the run ends in 33.
  const std::vector<request_case> cases = {
      {"right after the creation", "create Er0k.300", false},
      {"inside the copy of the rest", "write Er0k.300", false},
      {"after the flush, before the close", "sync Er0k.300", false},
      {"once it is kept", "keep Er0k.300", true},
      {"while the notice is written", "write pipe 0", true},
      {"once the notice is complete", "complete child 0", true},
  };
  const std::string rest(100000, 'r');
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    // With 100000 bytes in pieces of 4000 the copy takes many steps, so a request that follows a
    // write finds the file partly written.
    world().chunk_sizes = {4000};
    world().end_request_on = c.on;
    const int got = save_catching(rest);
    // Without this a case whose event never occurs would run undisturbed and prove nothing about
    // the request.
    ASSERT_TRUE(world().end_request_delivered);
    EXPECT_EQ(world().created_files, std::vector<std::string>{"/Errors/Er0k.300"});
    // created_files still lists the name after a removal, so the two checks together show that the
    // file was made and then taken away, not that it was never made.
    EXPECT_EQ(fake::files_in("/Errors").size(), c.want_kept ? 1u : 0u);
    const fake::child_record* told = postmaster();
    if (c.want_kept) {
      EXPECT_EQ(got, 33);
      EXPECT_TRUE(world().end_request_held);
      EXPECT_TRUE(bytes_equal(fake::files_in("/Errors")["Er0k.300"],
                              "Error: Can't send\n0000004 0000 a\nbody" + rest));
      ASSERT_NE(told, nullptr);
      EXPECT_FALSE(told->killed);
      EXPECT_TRUE(told->input_complete && told->saw_end_of_input);
    } else {
      EXPECT_EQ(got, fake::end_request_status);
      EXPECT_EQ(told, nullptr) << "postmaster told of a file that is gone";
      // Both ways of ending reach save_over as the same exception, so the status alone does not
      // show who ended the run. An empty exit_status does.
      EXPECT_FALSE(world().exit_status.has_value()) << "the request ends the run, not dovrin";
    }
    expect_clean_end();
  }
}

}  // namespace
}  // namespace dovrin::test
