// Which spool dovrin-check works on: DOVRIN from the environment, else the
// defaults file read only where a plain reading agrees with the shell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/spool.h"
#include "fake_test.h"

namespace dovrin::test {
namespace {

// Catches a value a shell would read otherwise taken at its word, a plain
// one refused, a later line not winning, or a complaint without its line.
TEST(spool_from_defaults, reads_plain_assignments_and_refuses_the_rest) {
  struct defaults_case {
    const char* name;
    std::string text;
    std::string want_spool;      // empty: refused
    std::string want_complaint;  // a part of it, when refused
  };
  const std::vector<defaults_case> cases = {
      {"the shipped file", "# Where dovrin keeps broken batches.\nDOVRIN=/var/spool/dovrin\n",
       "/var/spool/dovrin", ""},
      {"export and blanks", "  export   DOVRIN=/srv/dovrin   # moved\n", "/srv/dovrin", ""},
      {"single quotes with a blank", "DOVRIN='/srv/my spool'\n", "/srv/my spool", ""},
      {"double quotes", "DOVRIN=\"/srv/dovrin\" # c\n", "/srv/dovrin", ""},
      {"the last assignment wins", "DOVRIN=/a\nDOVRIN=/b\n", "/b", ""},
      {"other variables are passed over", "OTHER=$(date)\nDOVRIN=/a\n", "/a", ""},
      {"no line feed at the end", "DOVRIN=/a", "/a", ""},
      {"no DOVRIN line", "# nothing\n\nOTHER=1\n", "", "no DOVRIN= line"},
      {"an expansion", "DOVRIN=$HOME/spool\n", "", "line 1: the value is not one plain word"},
      {"an expansion in double quotes", "DOVRIN=\"$HOME\"\n", "", "a shell would expand"},
      {"a command after the value", "DOVRIN=/a ls\n", "", "not one plain word"},
      {"a comment glued to the value", "DOVRIN=/a#b\n", "", "not one plain word"},
      {"two assignments on one line", "X=1; DOVRIN=/a\n", "", "another assignment"},
      {"a command", "[ -d /srv ] && DOVRIN=/srv\n", "", "not a plain assignment"},
      {"an unclosed quote", "DOVRIN='/a\n", "", "not closed"},
      {"set to nothing", "DOVRIN=\n", "", "set to nothing"},
      {"a carriage return", "DOVRIN=/a\r\n", "", "not one plain word"},
      {"the line is named", "# one\n\nDOVRIN=`x`\n", "", "line 3:"},
  };
  for (const defaults_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string spool;
    std::string complaint;
    const bool found = check::spool_from_defaults(c.text, "/etc/default/dovrin", spool, complaint);
    EXPECT_EQ(found, !c.want_spool.empty());
    EXPECT_EQ(spool, c.want_spool);
    if (!found) {
      EXPECT_NE(complaint.find(c.want_complaint), std::string::npos) << complaint;
    }
  }
}

class find_spool_test : public fake_test {
 protected:
  void SetUp() override {
    fake_test::SetUp();
    world().entries["/etc"] = fake::directory(fake::root);
    world().entries["/etc/default"] = fake::directory(fake::root);
  }
};

// Catches the defaults file read although DOVRIN is set, an empty DOVRIN
// taken for a spool, or a defaults file that cannot be read passed over.
TEST_F(find_spool_test, the_environment_wins_over_the_defaults_file) {
  struct spool_case {
    const char* name;
    const char* environment;  // DOVRIN, or null for unset
    const char* file;         // the defaults file's text, or null for none
    bool file_read_fails;
    std::string want_spool;
    std::string want_complaint;
  };
  const std::vector<spool_case> cases = {
      {"environment alone", "/srv/a", nullptr, false, "/srv/a", ""},
      {"environment over the file", "/srv/a", "DOVRIN=/srv/b\n", false, "/srv/a", ""},
      {"the file", nullptr, "DOVRIN=/srv/b\n", false, "/srv/b", ""},
      {"empty in the environment", "", "DOVRIN=/srv/b\n", false, "", "set, but to nothing"},
      {"no file", nullptr, nullptr, false, "", "cannot be read"},
      {"a file that cannot be read", nullptr, "DOVRIN=/srv/b\n", true, "", "reading"},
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
