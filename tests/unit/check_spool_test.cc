// Which spool dovrin-check works on: DOVRIN from the environment, else the
// defaults file, read by the table of cases that the package's wrapper is
// held to as well (tests/shell/defaults_reader_test.sh runs it there).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "check/installed.h"
#include "check/spool.h"
#include "fake_test.h"
#include "support/text_split.h"

namespace dovrin::test {
namespace {

constexpr char table_bytes[] = {
#include "defaults_file_cases_txt.inc"
};
constexpr std::string_view table_text(table_bytes, sizeof table_bytes);

struct table_case {
  std::string name;
  std::string state;     // text, link, unreadable, empty, padded, absent, dangling, directory
  std::string argument;  // what follows the state's word
  std::string want;      // the answer, as the table writes it
};

// The table's cases; a line it does not know is a failure of the table.
std::vector<table_case> read_table(std::string_view text) {
  std::vector<table_case> cases;
  table_case current;
  std::size_t number = 0;
  for (const std::string& line : lines_of(text)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "case") {
      current = table_case{rest, "", "", ""};
    } else if (word == "want") {
      if (current.name.empty() || current.state.empty()) {
        ADD_FAILURE() << "table line " << number << ": a want without its case or state";
      }
      current.want = rest;
      cases.push_back(current);
      current = table_case{};
    } else {
      current.state = word;
      current.argument = rest;
    }
  }
  return cases;
}

// The bytes written as printf's %b reads them: \n, \t, \r, \\, and \0 with
// up to three octal digits.
std::string decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == '\\') {
      out += '\\';
    } else if (c == '0') {
      unsigned value = 0;
      for (int digits = 0;
           digits < 3 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7';
           ++digits) {
        value = value * 8 + static_cast<unsigned>(text[++i] - '0');
      }
      out += static_cast<char>(value);
    } else {
      ADD_FAILURE() << "the table holds an escape printf's %b reads otherwise: \\" << c;
    }
  }
  return out;
}

std::string with_file_named(std::string text, const std::string& file) {
  for (std::size_t at = 0; (at = text.find("FILE", at)) != std::string::npos; at += file.size()) {
    text.replace(at, 4, file);
  }
  return text;
}

class defaults_file_test : public fake_test {
 protected:
  void SetUp() override {
    fake_test::SetUp();
    world().entries["/etc"] = fake::directory(fake::root);
    world().entries["/etc/default"] = fake::directory(fake::root);
  }

  // Puts in the file's place what the case says; false for a state the
  // table should not hold.
  bool make_place(const table_case& c) {
    const std::string path = "/etc/default/dovrin";
    if (c.state == "text") {
      world().entries[path] = fake::file(decoded(c.argument));
    } else if (c.state == "empty") {
      world().entries[path] = fake::file("");
    } else if (c.state == "link") {
      world().entries["/etc/default/target"] = fake::file(decoded(c.argument));
      world().entries[path] = fake::link("target");
    } else if (c.state == "unreadable") {
      world().entries[path] = fake::file(decoded(c.argument), fake::root, 0);
      world().read_fails.insert(path);
    } else if (c.state == "padded") {
      const std::string first = "DOVRIN=/srv/dovrin\n";
      const std::size_t size = std::stoul(c.argument);
      world().entries[path] = fake::file(first + std::string(size - first.size() - 1, '#') + "\n");
    } else if (c.state == "dangling") {
      world().entries[path] = fake::link("nowhere");
    } else if (c.state == "directory") {
      world().entries[path] = fake::directory(fake::root);
    } else if (c.state != "absent") {
      return false;
    }
    return true;
  }
};

// Catches dovrin-check's reader disagreeing with the wrapper's on any case
// of the table: a line taken that the other refuses, another spool, line
// or complaint, a missing file or line not falling back to the built-in
// spool, or a complaint that does not name the file and line.
TEST_F(defaults_file_test, answers_the_table_as_the_wrappers_reader_does) {
  const std::vector<table_case> cases = read_table(table_text);
  ASSERT_FALSE(cases.empty());
  const std::string file = "/etc/default/dovrin";
  const std::string built_in = "/built-in/spool";
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    SetUp();
    if (!make_place(c)) {
      ADD_FAILURE() << "the table has no state \"" << c.state << "\"";
      continue;
    }
    check::spool_place place;
    std::string complaint;
    std::string got;
    if (!check::read_defaults_file(file.c_str(), built_in, place, complaint)) {
      got = "refused " + complaint;
    } else if (place.origin == check::spool_origin::file_line) {
      got = "spool " + place.spool + ", line " + std::to_string(place.line);
    } else {
      if (place.spool != built_in) got = "(spool " + place.spool + ", not the default) ";
      got += place.origin == check::spool_origin::no_line ? "default, no line" : "default, no file";
    }
    EXPECT_EQ(got, with_file_named(decoded(c.want), file));
    EXPECT_EQ(fake::open_handles(), std::vector<std::string>{});
  }
}

class find_spool_test : public defaults_file_test {};

// Catches the defaults file read although DOVRIN is set, an empty DOVRIN
// taken for a spool, a spool other than the built-in one where the file
// names none, or a file that cannot be read passed over.
TEST_F(find_spool_test, the_environment_wins_over_the_defaults_file) {
  struct spool_case {
    const char* name;
    const char* environment;  // DOVRIN, or null for unset
    const char* file;         // the defaults file's text, or null for none
    bool file_read_fails;
    std::string want_spool;
    std::string want_complaint;
  };
  const std::string built_in = check::installed::default_spool;
  const std::vector<spool_case> cases = {
      {"environment alone", "/srv/a", nullptr, false, "/srv/a", ""},
      {"environment over the file", "/srv/a", "DOVRIN=/srv/b\n", false, "/srv/a", ""},
      {"environment over a faulty file", "/srv/a", "DOVRN=/srv/b\n", false, "/srv/a", ""},
      {"a relative path in the environment is the caller's", "srv/a", nullptr, false, "srv/a", ""},
      {"the file", nullptr, "DOVRIN=/srv/b/\n", false, "/srv/b", ""},
      {"empty in the environment", "", "DOVRIN=/srv/b\n", false, "", "set, but to nothing"},
      {"no file", nullptr, nullptr, false, built_in, ""},
      {"no line", nullptr, "# DOVRIN=/srv/b\n", false, built_in, ""},
      {"a faulty file", nullptr, "DOVRIN = /srv/b\n", false, "",
       "/etc/default/dovrin, line 1: a blank stands beside the ="},
      {"a file that cannot be read", nullptr, "DOVRIN=/srv/b\n", true, "",
       "/etc/default/dovrin cannot be read"},
  };
  for (const spool_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    SetUp();
    if (c.environment != nullptr) world().environment.emplace_back("DOVRIN", c.environment);
    if (c.file != nullptr) world().entries["/etc/default/dovrin"] = fake::file(c.file);
    if (c.file_read_fails) world().read_fails.insert("/etc/default/dovrin");
    std::string spool;
    std::string complaint;
    EXPECT_EQ(check::find_spool("/etc/default/dovrin", spool, complaint), !c.want_spool.empty());
    EXPECT_EQ(spool, c.want_spool);
    EXPECT_NE(complaint.find(c.want_complaint), std::string::npos) << complaint;
    EXPECT_EQ(fake::open_handles(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace dovrin::test
