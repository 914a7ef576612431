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
    install_rmail();
  }

  // Runs the header-error path over `rest` as the unread input; the status
  // the process ended with.
  int header_error_over(const std::string& rest, const char* fault = "bad length",
                        std::string header_line = "x0000001 0000 a") {
    world().input = rest;
    auto in = std::make_unique<input_stream>();
    try {
      header_error(*in, fault, header_line);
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
    try {
      save_broken_batch(*in, reason, header_line, data.empty() ? nullptr : data.data(),
                        data.size());
    } catch (const fake::process_ended& end) {
      return end.status;
    }
    ADD_FAILURE() << "save_broken_batch returned";
    return -1;
  }

  // The one child started, postmaster's; null when none was.
  const fake::child_record* postmaster() {
    return world().children.size() == 1 ? &world().children[0] : nullptr;
  }
};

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
  if (write_error) text += "There was error writing " + name + "\n\n";
  return text;
}

TEST_F(broken_batch_test, base_directory_from_the_environment) {
  struct base_case {
    const char* name;
    environment env;
    std::string want;
  };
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
    world().environment = c.env;
    EXPECT_EQ(std::string(base_directory()), c.want);
  }
}

struct place_case {
  const char* name;
  environment env;
  std::function<void(fake::world&)> arrange;
  int want_status;
  std::string want_directory;  // where the file lies; "" for no file
  bool want_errors_made;
};

TEST_F(broken_batch_test, where_the_file_lands) {
  const auto nothing = [](fake::world&) {};
  const std::vector<place_case> cases = {
      {"DOVRIN names a directory",
       {{"DOVRIN", "/var/spool/dovrin"}},
       [](fake::world& w) { w.directories.insert("/var/spool/dovrin"); },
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
       [](fake::world& w) { w.directories.insert("/tmp/Errors"); },
       33,
       "/tmp/Errors",
       false},
      {"Errors is a plain file: the base itself",
       {{"TMP", "/tmp"}},
       [](fake::world& w) { w.foreign_entries.insert("/tmp/Errors"); },
       33,
       "/tmp",
       false},
      {"Errors cannot be entered: the base itself",
       {{"TMP", "/tmp"}},
       [](fake::world& w) {
         w.directories.insert("/tmp/Errors");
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
  };
  for (const place_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    world().environment.insert(world().environment.end(), c.env.begin(), c.env.end());
    c.arrange(world());
    EXPECT_EQ(header_error_over("rest"), c.want_status);
    if (c.want_directory.empty()) {
      EXPECT_TRUE(world().files.empty());
      EXPECT_EQ(world().standard_error, "Can't save broken batch!\n");
      continue;
    }
    EXPECT_EQ(fake::files_in(c.want_directory).count("Er0k.300"), 1u);
    EXPECT_EQ(world().files.size(), 1u);
    EXPECT_EQ(world().directory_modes.count(c.want_directory), c.want_errors_made ? 1u : 0u);
    if (c.want_errors_made) {
      EXPECT_EQ(world().directory_modes[c.want_directory], 0700u);
    }
    ASSERT_NE(postmaster(), nullptr);
    EXPECT_EQ(postmaster()->directory, c.want_directory)
        << "postmaster's rmail starts where the file is";
  }
}

TEST_F(broken_batch_test, names_from_the_process_identifier) {
  struct name_case {
    long pid;
    std::size_t index;
    std::string want;
  };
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
    char name[saved_name_size];
    form_candidate_name(c.pid, c.index, name);
    EXPECT_EQ(std::string(name), c.want);
  }
}

std::vector<std::string> all_candidates() {
  std::vector<std::string> names;
  for (char c : "0abcdefghijklmnopqrstuvwxyz"s) names.push_back("/Errors/Er"s + c + "k.300");
  return names;
}

struct candidate_case {
  const char* name;
  std::vector<std::string> files;    // already there
  std::vector<std::string> foreign;  // links and the like already there
  std::vector<std::string> appear;   // turn up between the test and the creation
  int want_status;
  std::string want_name;  // "" for none
};

TEST_F(broken_batch_test, candidate_order) {
  std::vector<std::string> all = all_candidates();
  std::vector<std::string> all_but_last(all.begin(), all.end() - 1);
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
    world().directories.insert("/Errors");
    for (const std::string& f : c.files) world().files[f].bytes = "old " + f;
    for (const std::string& f : c.foreign) world().foreign_entries.insert(f);
    for (const std::string& f : c.appear) world().appear_on_create.insert(f);
    const std::size_t reads_before = world().reads.size();
    EXPECT_EQ(header_error_over("rest of the batch"), c.want_status);
    for (const std::string& f : c.files)
      EXPECT_EQ(world().files[f].bytes, "old " + f) << "overwritten";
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

TEST_F(broken_batch_test, a_creation_failure_is_not_retried_under_another_name) {
  world().create_fails = true;
  EXPECT_EQ(header_error_over("rest"), 44);
  int creations = 0;
  for (const std::string& e : world().events) creations += e.rfind("create ", 0) == 0;
  EXPECT_EQ(creations, 1);
  EXPECT_EQ(world().standard_error, "Can't save broken batch!\n");
}

struct content_case {
  const char* name;
  bool header_fault;  // through header_error, else save_broken_batch
  const char* why;    // the fault text, or the reason
  std::string header_line;
  std::string data;  // the body bytes already read
  std::string rest;  // the unread input, raw
  std::string want_file;
};

TEST_F(broken_batch_test, the_file_bytes) {
  std::string big_raw;
  std::string big;
  for (int i = 0; i < 3000; ++i) {
    big_raw += "0000010 0000 r" + std::to_string(i) + "\r\n0123456789";
    big += "0000010 0000 r" + std::to_string(i) + "\n0123456789";
  }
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
    world().chunk_sizes = {999};
    int status = c.header_fault ? header_error_over(c.rest, c.why, c.header_line)
                                : save_over(c.rest, c.why, c.header_line, c.data);
    EXPECT_EQ(status, 33);
    EXPECT_EQ(fake::files_in("/Errors"),
              (std::map<std::string, std::string>{{"Er0k.300", c.want_file}}));
  }
}

TEST_F(broken_batch_test, a_sound_save_is_private_durable_and_closed_before_postmaster_is_told) {
  EXPECT_EQ(header_error_over("rest\n"), 33);
  const fake::file_node& file = world().files["/Errors/Er0k.300"];
  EXPECT_EQ(file.mode, 0600u);
  ASSERT_TRUE(file.size_at_sync.has_value()) << "never flushed to storage";
  EXPECT_EQ(*file.size_at_sync, file.bytes.size());
  EXPECT_FALSE(file.written_after_sync);
  EXPECT_EQ(file.open_descriptors, 0);
  const std::vector<std::string>& events = world().events;
  auto position = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  EXPECT_LT(position("create Er0k.300"), position("sync directory"));
  EXPECT_LT(position("sync Er0k.300"), position("close Er0k.300"));
  EXPECT_LT(position("close Er0k.300"), position("spawn /usr/bin/rmail"));
  ASSERT_NE(postmaster(), nullptr);
  EXPECT_EQ(postmaster()->received,
            notice_for("Header line corrupted (bad length)", "Er0k.300", false));
  EXPECT_EQ(fake::open_descriptors().size(), 3u);
}

struct write_error_case {
  const char* name;
  std::function<void(fake::world&)> arrange;
  std::size_t want_file_size;  // of the full content, when smaller
  int want_status;
};

TEST_F(broken_batch_test, the_write_error_answer) {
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
      {"flushing the file fails", [](fake::world& w) { w.sync_fails = true; }, full, 44},
      {"flushing the directory fails", [](fake::world& w) { w.directory_sync_fails = true; }, full,
       44},
  };
  for (const write_error_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    c.arrange(world());
    EXPECT_EQ(header_error_over(rest, "bad length", "h"), c.want_status);
    EXPECT_EQ(fake::files_in("/Errors")["Er0k.300"], (header + rest).substr(0, c.want_file_size));
    EXPECT_EQ(world().input_delivered, rest.size())
        << "the copy must go on to the end of the input";
    ASSERT_NE(postmaster(), nullptr);
    EXPECT_EQ(postmaster()->received,
              notice_for("Header line corrupted (bad length)", "Er0k.300", c.want_status == 44));
    EXPECT_EQ(world().standard_error, "");
  }
}

TEST_F(broken_batch_test, a_read_failure_in_the_rest_keeps_what_arrived_and_ends_in_44) {
  world().input_fails_after = 30;
  EXPECT_EQ(header_error_over(std::string(100, 'r'), "bad length", "h"), 44);
  EXPECT_EQ(fake::files_in("/Errors")["Er0k.300"],
            "Error: Header line corrupted (bad length)\nh\n" + std::string(30, 'r'));
  ASSERT_NE(postmaster(), nullptr);
  // Nothing went wrong with the writing, so the notice does not claim it.
  EXPECT_EQ(postmaster()->received,
            notice_for("Header line corrupted (bad length)", "Er0k.300", false));
}

}  // namespace
}  // namespace dovrin::test
