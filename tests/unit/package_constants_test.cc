// The package's shell side (the wrapper's library, postrm, the shipped
// defaults file) holds the program's status for "try again later" and
// its built-in spool in words of its own; these tests hold the two sides
// to one number and one place.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "check/spool.h"
#include "report/exit_statuses.h"
#include "support/text_split.h"

namespace dovrin::test {
namespace {

constexpr char spool_sh_bytes[] = {
#include "spool_sh.inc"
};
constexpr char postrm_bytes[] = {
#include "dovrin_postrm.inc"
};
constexpr char default_bytes[] = {
#include "default.inc"
};

// The values given to NAME by the lines NAME=VALUE at the start of a line.
std::vector<std::string> assignments(std::string_view text, const std::string& name) {
  std::vector<std::string> values;
  const std::string start = name + "=";
  for (const std::string& line : lines_of(text)) {
    if (line.compare(0, start.size(), start) == 0) values.push_back(line.substr(start.size()));
  }
  return values;
}

// Catches the shell side's 75 or spool drifting from the program's: the
// wrapper would answer uuxqt with another status than the one the
// program's table names, or look at another spool than dovrin-check does
// when the defaults file names none, or postrm purge another one.
TEST(package_shell_files, hold_the_programs_status_and_spool) {
  struct constant_case {
    const char* name;
    std::string_view text;
    std::string assigned;
    std::string want;
  };
  const std::vector<constant_case> cases = {
      {"debian/spool.sh", std::string_view(spool_sh_bytes, sizeof spool_sh_bytes),
       "dovrin_status_try_again_later", std::to_string(status_try_again_later)},
      {"debian/spool.sh", std::string_view(spool_sh_bytes, sizeof spool_sh_bytes),
       "dovrin_default_spool", DOVRIN_DEFAULT_SPOOL},
      {"debian/dovrin.postrm", std::string_view(postrm_bytes, sizeof postrm_bytes), "spool",
       DOVRIN_DEFAULT_SPOOL},
  };
  for (const constant_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.assigned);
    EXPECT_EQ(assignments(c.text, c.assigned), std::vector<std::string>{c.want});
  }
}

// Catches a shipped defaults file that its own readers refuse, or that
// names another spool than the one the package makes.
TEST(package_shell_files, the_shipped_defaults_file_names_the_built_in_spool) {
  check::spool_place place;
  std::string complaint;
  ASSERT_TRUE(check::spool_from_defaults(std::string_view(default_bytes, sizeof default_bytes),
                                         "debian/default", "/elsewhere", place, complaint))
      << complaint;
  EXPECT_EQ(place.origin, check::spool_origin::file_line);
  EXPECT_EQ(place.spool, DOVRIN_DEFAULT_SPOOL);
}

}  // namespace
}  // namespace dovrin::test
