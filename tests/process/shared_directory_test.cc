// Where the broken-batch file lands when other users share the directories
// on the way. A neighbour who can write to the directory that holds our file
// (without the sticky bit holding them back) could rename it away and plant
// a forged batch under its name for postmaster to feed to the mailer; so the
// file only ever goes into a directory nobody else can do that in, and
// nothing that is already there is ever changed to make it so.
//
// Two real users: dovrin runs as uid 64000 (setpriv), the neighbour's
// directories belong to uid 64001. Neither needs an entry in /etc/passwd.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/process_harness.h"

namespace dovrin::test {
namespace {

constexpr uid_t ours = 64000;
constexpr uid_t neighbour = 64001;
constexpr const char* setpriv_path = "/usr/bin/setpriv";

struct owner_and_mode {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool operator==(const owner_and_mode&) const = default;
};

bool look(const std::string& path, owner_and_mode& got) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return false;
  got = {info.st_uid, info.st_gid, static_cast<mode_t>(info.st_mode & 07777)};
  return true;
}

bool exists_directory(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void make_directory(const std::string& path, mode_t mode, uid_t owner) {
  make_dir(path, mode);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

void change(const std::string& path, mode_t mode, uid_t owner) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

// Every regular file below `dir` named like a broken batch, by path; links
// are not followed.
void find_saved(const std::string& dir, std::vector<std::string>& found) {
  for (const std::string& name : list_dir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) find_saved(path, found);
    if (S_ISREG(info.st_mode) && name.rfind("Er", 0) == 0) found.push_back(path);
  }
}

// The paths a case sets up, below the scratch directory.
struct layout {
  std::string base;       // $DOVRIN
  std::string start;      // dovrin's working directory
  std::string elsewhere;  // a directory of the neighbour's, outside the base
};

struct shared_case {
  const char* name;
  std::function<void(const layout&)> arrange;
  const char* lands_in;  // relative to the scratch directory; null: nowhere
  bool errors_is_new;    // lands_in is an Errors that dovrin makes
};

// Catches a file saved where a neighbour could swap it (their Errors, a link, a base or start
// directory they may change), a file or new Errors not ours and private, a directory that was there
// changed, or a run with no safe place that does not end in 44 unsaved.
TEST(shared_directory, file_lands_only_where_no_one_else_can_touch_it) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run dovrin as one user beside another";
  if (::access(setpriv_path, X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  const shared_case cases[] = {
      {"the neighbour's Errors, mode 0777, in a sticky shared base",
       [](const layout& l) {
         change(l.base, 01777, 0);
         make_directory(l.base + "/Errors", 0777, neighbour);
       },
       "base", false},
      {"Errors a symbolic link to the neighbour's directory, in a sticky shared base",
       [](const layout& l) {
         change(l.base, 01777, 0);
         make_directory(l.elsewhere, 0777, neighbour);
         ASSERT_EQ(::symlink(l.elsewhere.c_str(), (l.base + "/Errors").c_str()), 0);
         ASSERT_EQ(::lchown((l.base + "/Errors").c_str(), neighbour, neighbour), 0);
       },
       "base", false},
      {"Errors the neighbour's symbolic link to a private directory of ours",
       [](const layout& l) {
         change(l.base, 01777, 0);
         make_directory(l.elsewhere, 0700, ours);
         ASSERT_EQ(::symlink(l.elsewhere.c_str(), (l.base + "/Errors").c_str()), 0);
         ASSERT_EQ(::lchown((l.base + "/Errors").c_str(), neighbour, neighbour), 0);
       },
       "base", false},
      {"a base of the neighbour's, mode 0755, holding an Errors of ours",
       [](const layout& l) {
         change(l.base, 0755, neighbour);
         make_directory(l.base + "/Errors", 0700, ours);
         make_directory(l.start, 0755, ours);
       },
       "start/Errors", true},
      {"a base of the neighbour's, mode 0777 without the sticky bit",
       [](const layout& l) {
         change(l.base, 0777, neighbour);
         make_directory(l.start, 0755, ours);
       },
       "start/Errors", true},
      {"a base and a start directory of the neighbour's, Errors theirs",
       [](const layout& l) {
         change(l.base, 0777, neighbour);
         make_directory(l.start, 0777, neighbour);
         make_directory(l.start + "/Errors", 0777, neighbour);
       },
       nullptr, false},
      {"a base of the neighbour's, a start directory open to all without the sticky bit",
       [](const layout& l) {
         change(l.base, 0777, neighbour);
         make_directory(l.start, 0777, 0);
       },
       nullptr, false},
      {"a sticky shared base without Errors", [](const layout& l) { change(l.base, 01777, 0); },
       "base/Errors", true},
      {"the private spool directory without Errors",
       [](const layout& l) { change(l.base, 0700, ours); }, "base/Errors", true},
      {"the private spool directory with its Errors",
       [](const layout& l) {
         change(l.base, 0700, ours);
         make_directory(l.base + "/Errors", 0700, ours);
       },
       "base/Errors", false},
      {"our own Errors, writable by our group",
       [](const layout& l) {
         change(l.base, 0700, ours);
         make_directory(l.base + "/Errors", 0770, ours);
       },
       "base", false},
  };
  const std::string bad_line = "0000010 zzzz bad checksum\n";
  const std::string rest = record("later@b", "never delivered\n");
  const std::string want_file =
      "Error: Header line corrupted (bad checksum field)\n" + bad_line + rest;
  for (const shared_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);  // our user reaches bin and records
    const layout l{mail.base, scratch / "start", scratch / "elsewhere"};
    ASSERT_NO_FATAL_FAILURE(c.arrange(l));

    std::map<std::string, owner_and_mode> before;
    for (const std::string& path :
         {scratch.path(), l.base, l.base + "/Errors", l.start, l.start + "/Errors", l.elsewhere}) {
      owner_and_mode seen;
      if (look(path, seen)) before[path] = seen;
    }

    run_options options;
    options.env = mail.env();
    options.prefix = {setpriv_path, "--reuid=" + std::to_string(ours),
                      "--regid=" + std::to_string(ours), "--clear-groups"};
    if (exists_directory(l.start)) options.cwd = l.start;
    options.input = record("good@a", "first\n") + bad_line + rest;
    run_result got = run_dovrin(options);
    ASSERT_FALSE(got.timed_out);
    EXPECT_EQ(got.signal, 0);

    for (const auto& [path, was] : before) {
      owner_and_mode now;
      ASSERT_TRUE(look(path, now)) << path << " is gone";
      EXPECT_TRUE(now == was) << path << " changed: owner " << was.uid << " -> " << now.uid
                              << ", mode " << std::oct << was.mode << " -> " << now.mode;
    }

    std::vector<std::string> saved;
    find_saved(scratch.path(), saved);
    std::vector<rmail_call> calls = recorded_calls(mail.records, c.lands_in != nullptr ? 2 : 1);
    if (c.lands_in == nullptr) {
      EXPECT_EQ(got.status, 44);
      EXPECT_EQ(without_progress(got.error_output), "Can't save broken batch!\n");
      EXPECT_TRUE(saved.empty()) << "saved in " << saved[0];
      EXPECT_TRUE(list_dir(l.base).empty()) << "something was made in the base";
      for (const std::string& name : list_dir(l.start)) {
        EXPECT_TRUE(name == "Errors" && before.count(l.start + "/Errors") == 1)
            << "made in the start directory: " << name;
      }
      if (before.count(l.start + "/Errors") == 1) {
        EXPECT_TRUE(list_dir(l.start + "/Errors").empty());
      }
      EXPECT_EQ(calls.size(), 1u) << "postmaster was told of a batch that was not saved";
      continue;
    }
    EXPECT_EQ(got.status, 33) << got.error_output;
    EXPECT_EQ(without_progress(got.error_output), "");
    const std::string dir = scratch / c.lands_in;
    ASSERT_EQ(saved.size(), 1u) << saved.size() << " broken-batch files";
    EXPECT_EQ(saved[0].substr(0, saved[0].rfind('/')), dir);
    EXPECT_TRUE(bytes_equal(read_file(saved[0]), want_file));
    owner_and_mode file;
    ASSERT_TRUE(look(saved[0], file));
    EXPECT_EQ(file.uid, ours);
    EXPECT_EQ(file.mode, 0600u) << std::oct << file.mode;
    if (c.errors_is_new) {
      owner_and_mode errors;
      ASSERT_TRUE(look(dir, errors));
      EXPECT_EQ(errors.uid, ours);
      EXPECT_EQ(errors.mode, 0700u) << std::oct << errors.mode;
    }
    ASSERT_EQ(calls.size(), 2u);
    const std::string name = saved[0].substr(saved[0].rfind('/') + 1);
    EXPECT_NE(calls[1].input.find("Batch saved in " + name + "\n"), std::string::npos)
        << printable(calls[1].input);
  }
}

}  // namespace
}  // namespace dovrin::test
