// Finding rmail along PATH (and only there), and starting it or its
// command file with the addresses as separate arguments.
#include "delivery/program_search.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_test.h"

namespace dovrin::test {
namespace {

// Turns a kind into words so that a mismatch prints as "program" against "none". A new enumerator
// needs its own case: two unlisted kinds would both give "?" and compare equal.
const char* kind_name(program_kind kind) {
  switch (kind) {
    case program_kind::none:
      return "none";
    case program_kind::program:
      return "program";
    case program_kind::command_file:
      return "command file";
  }
  return "?";
}

class program_search_test : public fake_test {
 protected:
  // Starts `name` as delivery does, on a fresh pipe; dovrin keeps the
  // write end until the test is over.
  platform::child_process start(const char* name, const char* const* argv) {
    platform::pipe_ends pipe;
    EXPECT_TRUE(platform::create_pipe(pipe, 4096));
    // Kept in the fixture and not in a local, which would close the write end on return, before
    // the caller looks at the open handles.
    write_end = std::move(pipe.write_end);
    // The read end is given away for good, whether or not the start succeeds; start_forms checks
    // that nothing of it stays open here.
    return start_found_program(name, argv, std::move(pipe.read_end));
  }

  // Outlives a single row of a table, so the loops below release it before they call fresh() for
  // the next row.
  platform::handle write_end;
};

struct search_case {
  const char* name;
  std::optional<std::string> path;  // PATH; nullopt: unset
  // Full path to whether it can be run. Being in the map is enough for the search to find it;
  // false matters only once a start is tried.
  std::map<std::string, bool> programs;
  program_kind want_kind;
  std::string want_path;
};

// Catches a search in the wrong order, or one that looks in the current
// directory where PATH does not name it.
TEST_F(program_search_test, path_order_and_the_current_directory) {
  const std::string here = "/var/spool/uucp";  // the fake's starting directory
  // Two points are easy to break. An unset PATH and an empty one differ: the first takes the
  // default path and doesn't look here, the second means the current directory. And the name
  // decides before the directory does: with /a/rmail.cmd and /b/rmail present, "/a:/b" gives
  // /b/rmail, because rmail is looked for in the whole path before rmail.cmd is. Results are full
  // paths, so the element "bin" gives /var/spool/uucp/bin/rmail.
  const std::vector<search_case> cases = {
      {"first directory wins",
       "/a:/b",
       {{"/a/rmail", true}, {"/b/rmail", true}},
       program_kind::program,
       "/a/rmail"},
      {"a later directory", "/a:/b", {{"/b/rmail", true}}, program_kind::program, "/b/rmail"},
      {"trailing slash kept single",
       "/a/:/b",
       {{"/a/rmail", true}},
       program_kind::program,
       "/a/rmail"},
      {"empty element is the current directory",
       "/a::/b",
       {{here + "/rmail", true}, {"/b/rmail", true}},
       program_kind::program,
       here + "/rmail"},
      {"leading empty element",
       ":/b",
       {{here + "/rmail", true}, {"/b/rmail", true}},
       program_kind::program,
       here + "/rmail"},
      {"trailing empty element",
       "/b:",
       {{here + "/rmail", true}},
       program_kind::program,
       here + "/rmail"},
      {"dot is the current directory",
       "/a:.",
       {{here + "/rmail", true}},
       program_kind::program,
       here + "/rmail"},
      {"empty PATH is the current directory",
       "",
       {{here + "/rmail", true}},
       program_kind::program,
       here + "/rmail"},
      {"relative element counts from here",
       "bin",
       {{here + "/bin/rmail", true}},
       program_kind::program,
       here + "/bin/rmail"},
      {"current directory not searched on its own",
       "/a:/b",
       {{here + "/rmail", true}},
       program_kind::none,
       ""},
      {"nor for the command file", "/a:/b", {{here + "/rmail.cmd", true}}, program_kind::none, ""},
      {"unset PATH takes the default path",
       std::nullopt,
       {{"/bin/rmail", true}, {here + "/rmail", true}},
       program_kind::program,
       "/bin/rmail"},
      {"unset PATH does not search here",
       std::nullopt,
       {{here + "/rmail", true}},
       program_kind::none,
       ""},
      {"program round before command round",
       "/a:/b",
       {{"/a/rmail.cmd", true}, {"/b/rmail", true}},
       program_kind::program,
       "/b/rmail"},
      {"command file when no program anywhere",
       "/a:/b",
       {{"/b/rmail.cmd", true}},
       program_kind::command_file,
       "/b/rmail.cmd"},
      {"an entry that cannot run is still taken",
       "/a:/b",
       {{"/a/rmail", false}, {"/b/rmail", true}},
       program_kind::program,
       "/a/rmail"},
      {"nothing anywhere", "/a:/b", {}, program_kind::none, ""},
  };
  for (const search_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Replaces the whole set of programs, and install_rmail isn't called, so the row's own entries
    // are the ones that can be found.
    world().programs = c.programs;
    // Null stands for an unset PATH. Passing "" instead would turn the unset rows into the empty
    // PATH case, which searches the current directory.
    program_choice got = find_program("rmail", c.path ? c.path->c_str() : nullptr);
    EXPECT_STREQ(kind_name(got.kind), kind_name(c.want_kind));
    EXPECT_EQ(got.path, c.want_path);
  }
}

// Catches a round skipped or a candidate named in the wrong form.
TEST_F(program_search_test, asks_for_every_candidate_in_order) {
  // With nothing installed neither round stops early, so three elements and two names give six
  // questions. The empty element between the colons is asked for under the current directory's
  // full path.
  find_program("rmail", "/a::/b");
  EXPECT_EQ(
      world().program_queries,
      (std::vector<std::string>{"/a/rmail", "/var/spool/uucp/rmail", "/b/rmail", "/a/rmail.cmd",
                                "/var/spool/uucp/rmail.cmd", "/b/rmail.cmd"}));
}

struct start_case {
  const char* name;
  // A list of pairs and not a map, since the last row needs PATH twice, in a known order.
  std::vector<std::pair<std::string, std::string>> environment;
  std::map<std::string, bool> programs;
  bool want_started;
  std::string want_start_path;  // what the start was asked to run, "" for no attempt
  std::vector<std::string> want_argv;
};

// Catches addresses joined into one argument, a command file run without
// its interpreter, a later directory tried after a failed start, and the
// pipe's read end kept by dovrin or lost on the way.
TEST_F(program_search_test, start_forms) {
  const std::vector<std::pair<std::string, std::string>> path_and_shell{{"PATH", "/a:/b"},
                                                                        {"COMSPEC", "/bin/sh"}};
  // For a command file, the interpreter from COMSPEC takes the place of "rmail" as first argument,
  // the file comes second, and the addresses follow unchanged. Without a usable COMSPEC no start
  // is attempted, even though /bin/sh could run. That differs from the entry that cannot run,
  // where the start of /a/rmail is attempted and fails.
  const std::vector<start_case> cases = {
      {"program: rmail and the addresses",
       path_and_shell,
       {{"/b/rmail", true}},
       true,
       "/b/rmail",
       {"rmail", "a;b", "$(touch x)"}},
      {"command file: the interpreter, the file, the addresses",
       path_and_shell,
       {{"/b/rmail.cmd", true}, {"/bin/sh", true}},
       true,
       "/bin/sh",
       {"/bin/sh", "/b/rmail.cmd", "a;b", "$(touch x)"}},
      {"command file without COMSPEC",
       {{"PATH", "/a:/b"}},
       {{"/b/rmail.cmd", true}, {"/bin/sh", true}},
       false,
       "",
       {}},
      {"command file with an empty COMSPEC",
       {{"PATH", "/a:/b"}, {"COMSPEC", ""}},
       {{"/b/rmail.cmd", true}, {"/bin/sh", true}},
       false,
       "",
       {}},
      {"lower-case comspec is not COMSPEC",
       {{"PATH", "/a:/b"}, {"comspec", "/bin/sh"}},
       {{"/b/rmail.cmd", true}, {"/bin/sh", true}},
       false,
       "",
       {}},
      {"the first entry cannot run: later ones are not tried",
       path_and_shell,
       {{"/a/rmail", false}, {"/b/rmail", true}},
       false,
       "/a/rmail",
       {}},
      {"not found: no start at all", path_and_shell, {}, false, "", {}},
      {"the first PATH entry counts",
       {{"PATH", "/b"}, {"PATH", "/a"}},
       {{"/a/rmail", true}, {"/b/rmail", true}},
       true,
       "/b/rmail",
       {"rmail", "a;b", "$(touch x)"}},
  };
  // Both addresses hold characters that a shell would act on, so splitting at ";" or expanding
  // "$(" would change the argument list. The null pointer marks its end.
  const char* const argv[] = {"rmail", "a;b", "$(touch x)", nullptr};
  for (const start_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    world().environment = c.environment;
    world().programs = c.programs;
    platform::child_process child = start("rmail", argv);
    EXPECT_EQ(child.valid(), c.want_started);
    std::vector<std::string> starts;
    for (const std::string& e : world().events) {
      // Keeps only the start attempts out of the mixed event list, and cuts the six characters of
      // "start " to leave the path.
      if (e.rfind("start ", 0) == 0) starts.push_back(e.substr(6));
    }
    // Compares the complete list of attempts, not just the last. Falling back to /b/rmail after
    // /a/rmail failed would make two entries where one is wanted.
    EXPECT_EQ(starts, c.want_start_path.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{c.want_start_path});
    EXPECT_EQ(fake::open_handles(), std::vector<std::string>{"pipe 0 write end"})
        << "the read end must be the child's or closed";
    if (c.want_started) {
      ASSERT_EQ(world().children.size(), 1u);
      EXPECT_EQ(world().children[0].argv, c.want_argv);
      // Pipe 0 is the one made by start() in this row, so the child reads what dovrin writes to
      // write_end.
      EXPECT_EQ(world().children[0].stdin_pipe, 0);
      EXPECT_EQ(child.native(), world().children[0].pid);
    } else {
      EXPECT_TRUE(world().children.empty());
    }
    // Both are released while the world that issued them is still in place. The child would go at
    // the end of the row anyway, but write_end is a fixture member and would last into the next
    // row's fresh().
    child.reset();
    write_end.reset();
  }
}

// Catches a command file named to its interpreter as PATH spelled it: what
// the interpreter runs would then depend on where it looks.
TEST_F(program_search_test, command_file_is_passed_by_its_full_path) {
  struct full_path_case {
    const char* name;
    std::string path;
    std::string found_at;
    std::string want_argument;
  };
  // Only the first row's element is already a full path; the other three have to be resolved
  // against the starting directory before the interpreter sees them.
  const std::vector<full_path_case> cases = {
      {"absolute element", "/a", "/a/rmail.cmd", "/a/rmail.cmd"},
      {"empty element", ":/a", "/var/spool/uucp/rmail.cmd", "/var/spool/uucp/rmail.cmd"},
      {"dot", ".", "/var/spool/uucp/rmail.cmd", "/var/spool/uucp/rmail.cmd"},
      {"relative element", "bin", "/var/spool/uucp/bin/rmail.cmd", "/var/spool/uucp/bin/rmail.cmd"},
  };
  const char* const argv[] = {"rmail", "alice", nullptr};
  for (const full_path_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lets go of the previous row's pipe before fresh() replaces the world it came from. In the
    // first row there is nothing to release.
    write_end.reset();
    fresh();
    world().environment = {{"PATH", c.path}, {"COMSPEC", "/bin/sh"}};
    world().programs = {{c.found_at, true}, {"/bin/sh", true}};
    // The returned process handle is dropped at the end of this statement; the checks below use
    // the world's record of the child, which remains.
    ASSERT_TRUE(start("rmail", argv).valid());
    ASSERT_EQ(world().children.size(), 1u);
    // Interpreter, command file and the one address make three. Checking the size first keeps the
    // index below in range.
    ASSERT_EQ(world().children[0].argv.size(), 3u);
    EXPECT_EQ(world().children[0].argv[1], c.want_argument);
  }
}

}  // namespace
}  // namespace dovrin::test
