// The Win32 layer on its own, under wine: command lines split back into
// the words given, what a started program inherits, the program search
// over the real file system, the owner-and-DACL judgement of directories,
// entering a directory on another drive, standard error as text, the wait
// for any of several children and the idle part of the pause.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <shellapi.h>
#include <windows.h>

#include <string>
#include <vector>

#include "delivery/program_search.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/pause.h"
#include "platform/process.h"
#include "platform/programs.h"
#include "platform/streams.h"
#include "platform/win32/code_page.h"
#include "platform/win32/command_line.h"
#include "platform/win32/directory_access.h"
#include "support/bytes_equal.h"
#include "support/queue_files_cases.h"
#include "win32/win32_harness.h"

namespace dovrin::test {
namespace {

namespace platform = dovrin::platform;
using words = std::vector<std::string>;

std::string all_high_bytes() {
  std::string bytes;
  for (int b = 128; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

std::vector<const char*> argv_of(const words& all) {
  std::vector<const char*> argv;
  for (const std::string& w : all) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  return argv;
}

// The split every Windows program's runtime makes of its command line,
// taken the way a child receives it: through UTF-16 in the ANSI code page.
words split_as_child(const std::string& line) {
  int wide_size = ::MultiByteToWideChar(CP_ACP, 0, line.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, line.c_str(), -1, wide.data(), wide_size);
  int count = 0;
  LPWSTR* split = ::CommandLineToArgvW(wide.c_str(), &count);
  words back;
  for (int i = 0; i < count; ++i) {
    int size = ::WideCharToMultiByte(CP_ACP, 0, split[i], -1, nullptr, 0, nullptr, nullptr);
    std::string word(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, split[i], -1, word.data(), size, nullptr, nullptr);
    word.resize(static_cast<std::size_t>(size) - 1);
    back.push_back(word);
  }
  ::LocalFree(split);
  return back;
}

// Words that the split would take apart, join or shorten if they were put
// on the line as they stand.
const words hard_words = {
    "",
    "two words",
    "tab\there",
    "quote\"inside",
    "\"",
    "\"quoted\"",
    "back\\slash",
    "trailing\\",
    "\\\\server\\share\\",
    "slash before quote\\\"",
    "a\\\\\"b",
    "\\",
    "\\\\",
    "\\\"",
    "ends in two\\\\",
    "new\nline",
};

// Catches a command line that the child's split takes apart, joins or shortens for a word holding
// blanks, quotes, backslashes or a line feed, or an empty word.
TEST(command_line, every_word_comes_back_whole) {
  for (const std::string& word : hard_words) {
    SCOPED_TRACE(::testing::PrintToString(word));
    const words argv = {"rmail", word, "after"};
    std::string line;
    ASSERT_TRUE(platform::win32::program_command_line(argv_of(argv).data(), line));
    EXPECT_EQ(split_as_child(line), argv) << "line: " << line;
  }
}

// Catches plain addresses and high bytes quoted or changed on the command line where they need no
// quoting.
TEST(command_line, plain_addresses_stand_as_they_are) {
  // What a batch normally holds keeps the unquoted form: blanks between,
  // nothing added.
  const words argv = {"rmail", "alice@example.org", "bob!host!carol", "x.y%z@w", all_high_bytes()};
  std::string line;
  ASSERT_TRUE(platform::win32::program_command_line(argv_of(argv).data(), line));
  EXPECT_EQ(line, "rmail alice@example.org bob!host!carol x.y%z@w " + all_high_bytes());
  EXPECT_EQ(split_as_child(line), argv);
}

// Catches a program name holding a quote put on a command line, where the child could not split it
// back whole.
TEST(command_line, program_name_with_a_quote_is_refused) {
  const words argv = {"rm\"ail", "a"};
  std::string line;
  EXPECT_FALSE(platform::win32::program_command_line(argv_of(argv).data(), line));
}

// Catches a character that cmd reads (%, ^, &, |, <, >, parentheses, quotes, separators, control
// bytes) passed as verbatim, or an ordinary address refused.
TEST(command_line, cmd_refuses_every_character_it_reads) {
  for (char c : std::string("%^&|<>()\",;= \t\x01\x1f\x7f")) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_FALSE(platform::win32::cmd_takes_verbatim(std::string("a") + c + "b"));
  }
  for (const std::string& word : {std::string("a!b"), std::string("x@y.z"), std::string("a\\b"),
                                  std::string("~`'[]{}+-*/?.:#$@"), all_high_bytes()}) {
    SCOPED_TRACE(word);
    EXPECT_TRUE(platform::win32::cmd_takes_verbatim(word));
  }
}

// Catches a high byte refused in a single-byte code page, a lone lead byte of a double-byte one
// passed on (the child would get another address), or a whole character of it refused.
TEST(code_page, every_byte_survives_or_the_start_is_refused) {
  // Run in the single-byte code page and, registered once more, in a
  // double-byte one (932).
  CPINFO info{};
  ASSERT_TRUE(::GetCPInfo(CP_ACP, &info));
  if (info.MaxCharSize == 1) {
    EXPECT_TRUE(platform::win32::survives_code_page(all_high_bytes()));
    return;
  }
  int lead = 128;
  while (lead < 256 && !::IsDBCSLeadByte(static_cast<BYTE>(lead))) ++lead;
  ASSERT_LT(lead, 256);
  const std::string lone_lead = std::string("a") + static_cast<char>(lead);
  // Before a blank, a lead byte has no character: the child would be given
  // another address than the batch names.
  EXPECT_FALSE(platform::win32::survives_code_page(lone_lead + " b"));
  scratch_dir scratch;
  const std::string program = scratch / "rmail.exe";
  copy_program(recording_rmail_path(), program);
  platform::pipe_ends pipe;
  ASSERT_TRUE(platform::create_pipe(pipe, 4096));
  const words argv = {"rmail", lone_lead, "b"};
  EXPECT_FALSE(
      platform::start_program(program.c_str(), argv_of(argv).data(), std::move(pipe.read_end))
          .valid());
  // A whole character of the code page passes.
  if (::GetACP() == 932) {
    EXPECT_TRUE(platform::win32::survives_code_page("\x82\xa0 b"));
  }
}

// A folder with the stand-in rmail in it and one for its records.
struct stand_in {
  scratch_dir scratch;
  std::string bin = scratch / "bin";
  std::string records = scratch / "records";
  std::string program = bin + "\\rmail.exe";
  stand_in() {
    make_dir(bin);
    make_dir(records);
    copy_program(recording_rmail_path(), program);
    ::SetEnvironmentVariableA("RMAIL_RECORD_DIR", records.c_str());
  }
  ~stand_in() {
    ::SetEnvironmentVariableA("RMAIL_RECORD_DIR", nullptr);
    ::SetEnvironmentVariableA("RMAIL_PROBE_HANDLE", nullptr);
    ::SetEnvironmentVariableA("RMAIL_HOLD", nullptr);
  }
};

// Starts the stand-in with `argv`, feeds it `body` and closes the pipe.
platform::child_process start_fed(const std::string& program, const words& argv,
                                  const std::string& body) {
  platform::pipe_ends pipe;
  EXPECT_TRUE(platform::create_pipe(pipe, 4096));
  platform::child_process child =
      platform::start_program(program.c_str(), argv_of(argv).data(), std::move(pipe.read_end));
  EXPECT_TRUE(child.valid());
  EXPECT_EQ(platform::write_all(pipe.write_end, body.data(), body.size()), body.size());
  return child;
}

// Catches a word or body byte that the child's runtime does not get exactly as given.
TEST(start_program, child_runtime_gets_every_word_byte_for_byte) {
  stand_in rmail;
  words argv = {"rmail"};
  argv.insert(argv.end(), hard_words.begin(), hard_words.end());
  argv.push_back(all_high_bytes());
  const std::string body = "Subject: x\n\nbody\r\n\x1a after ctrl-z\n";
  platform::child_process child = start_fed(rmail.program, argv, body);
  std::vector<rmail_call> calls = recorded_calls(rmail.records, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, argv);
  EXPECT_TRUE(bytes_equal(calls[0].input, body));
}

// Catches a child's standard error not put on the scratch file given, the caller's handle taken
// from it, or what the child wrote not read back from its start, wherever the file's position
// stands.
TEST(start_program, a_scratch_file_takes_the_childs_standard_error) {
  stand_in rmail;
  platform::handle error;
  ASSERT_TRUE(platform::create_unnamed_file(nullptr, error));
  ::SetEnvironmentVariableA("RMAIL_ERROR_TEXT", "to the error file\n");
  platform::pipe_ends pipe;
  ASSERT_TRUE(platform::create_pipe(pipe, 4096));
  const words argv = {"rmail", "x"};
  platform::child_process child = platform::start_program(
      rmail.program.c_str(), argv_of(argv).data(), std::move(pipe.read_end), &error);
  ::SetEnvironmentVariableA("RMAIL_ERROR_TEXT", nullptr);
  ASSERT_TRUE(child.valid());
  EXPECT_TRUE(error.valid()) << "the caller's handle stays the caller's";
  pipe.write_end.reset();
  platform::child_process children[1] = {std::move(child)};
  platform::child_end end;
  ASSERT_EQ(platform::wait_for_any_child(children, end), 0);
  char got[64] = {};
  EXPECT_EQ(platform::read_file_at(error, 3, got, sizeof got), 15);
  EXPECT_STREQ(got, "the error file\n");
  EXPECT_EQ(platform::read_file_at(error, 0, got, 3), 3);
  EXPECT_EQ(platform::read_file_at(error, 100, got, sizeof got), 0);
}

// Catches a refusal to open told as the wrong reason.
TEST(open_for_reading, says_why_a_file_cannot_be_opened) {
  scratch_dir scratch;
  const std::string file = scratch / "file";
  write_file(file, "x");
  make_dir(scratch / "directory");
  struct why_case {
    const char* name;
    std::string path;
    bool plain_file_only;
    bool want_opened;
    platform::open_refusal want;
  };
  const std::vector<why_case> cases = {
      {"a file", file, true, true, platform::open_refusal::none},
      {"nothing there", scratch / "none", false, false, platform::open_refusal::missing},
      {"a directory, plain files only", scratch / "directory", true, false,
       platform::open_refusal::not_a_plain_file},
  };
  for (const why_case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::handle opened;
    platform::open_refusal why = platform::open_refusal::other;
    EXPECT_EQ(platform::open_for_reading(c.path.c_str(), c.plain_file_only, opened, &why),
              c.want_opened);
    EXPECT_EQ(static_cast<int>(why), static_cast<int>(c.want));
  }
}

// A handle of ours that a child would find valid if it inherited it.
struct probe_handle {
  HANDLE value = high_inheritable_event();
  probe_handle() {
    ::SetEnvironmentVariableA("RMAIL_PROBE_HANDLE",
                              std::to_string(reinterpret_cast<std::intptr_t>(value)).c_str());
  }
  ~probe_handle() { ::CloseHandle(value); }
};

// Catches a handle of ours, or a copy of the pipe's write end, inherited by a started child, or one
// of its three standard handles missing.
TEST(start_program, child_inherits_only_its_three_standard_handles) {
  stand_in rmail;
  probe_handle probe;
  // The probe itself works: a child started with plain inheritance sees it.
  {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE null_device =
        ::CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = null_device;
    PROCESS_INFORMATION started{};
    std::string line = "rmail control";
    ASSERT_TRUE(::CreateProcessA(rmail.program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started));
    ::CloseHandle(started.hThread);
    ::CloseHandle(null_device);
    ::WaitForSingleObject(started.hProcess, 20000);
    ::CloseHandle(started.hProcess);
  }
  std::vector<rmail_call> control = recorded_calls(rmail.records, 1);
  ASSERT_EQ(control.size(), 1u);
  EXPECT_NE(control[0].handles.find("probe valid\n"), std::string::npos) << control[0].handles;
  for (const std::string& name : list_dir(rmail.records)) {
    // Out of the way of the next call's record.
    ASSERT_TRUE(::MoveFileA((rmail.records + "\\" + name).c_str(),
                            (rmail.scratch / ("control-" + name)).c_str()));
  }

  platform::child_process child = start_fed(rmail.program, {"rmail", "listed"}, "x");
  std::vector<rmail_call> calls = recorded_calls(rmail.records, 1);
  ASSERT_EQ(calls.size(), 1u);
  // Its input reached its end, so no copy of the write end reached it.
  EXPECT_EQ(calls[0].input, "x");
  EXPECT_EQ(calls[0].handles, "probe invalid\ninput valid\noutput valid\nerror valid\n");
}

// Catches an inheritable pipe end, or a write that does not stop short once the reader is gone.
TEST(pipe, neither_end_is_inheritable_and_a_gone_reader_stops_the_write) {
  platform::pipe_ends pipe;
  ASSERT_TRUE(platform::create_pipe(pipe, 4096));
  for (const platform::handle* end : {&pipe.read_end, &pipe.write_end}) {
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(end->native()), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  }
  pipe.read_end.reset();
  const std::string body(100000, 'x');
  EXPECT_LT(platform::write_all(pipe.write_end, body.data(), body.size()), body.size());
}

// Catches a wait that names a child still running or the wrong exit code, or blocks when it has
// none to wait for.
TEST(wait_for_any_child, returns_the_one_that_ended) {
  stand_in rmail;
  scratch_dir release_dir;
  const std::string release = release_dir / "release";
  ::SetEnvironmentVariableA("RMAIL_HOLD", release.c_str());
  std::vector<platform::child_process> children;
  children.push_back(start_fed(rmail.program, {"rmail", "held"}, ""));
  ::SetEnvironmentVariableA("RMAIL_HOLD", nullptr);
  ::SetEnvironmentVariableA("RMAIL_EXIT_STATUS", "7");
  children.push_back(start_fed(rmail.program, {"rmail", "quick"}, ""));
  ::SetEnvironmentVariableA("RMAIL_EXIT_STATUS", nullptr);
  platform::child_end end;
  EXPECT_EQ(platform::wait_for_any_child(children, end), 1);
  EXPECT_EQ(end.how, platform::child_end::kind::exited);
  EXPECT_EQ(end.code, 7);
  // The held one is still running: nothing else could have ended.
  EXPECT_EQ(::WaitForSingleObject(reinterpret_cast<HANDLE>(children[0].native()), 0),
            static_cast<DWORD>(WAIT_TIMEOUT));
  write_file(release, "");
  children[1].reset();
  EXPECT_EQ(platform::wait_for_any_child(children, end), 0);
  EXPECT_EQ(end.code, 0);
  std::vector<platform::child_process> none(2);
  EXPECT_EQ(platform::wait_for_any_child(none, end), -1);
}

// Catches a mailer with part of a body left to act on the end of its input once the pipe is
// closed, a killed one that cannot be collected, or one that had ended given another end.
TEST(kill_mailer, a_running_mailer_ends_before_its_input_does_and_an_ended_one_keeps_its_code) {
  stand_in rmail;
  platform::pipe_ends pipe;
  ASSERT_TRUE(platform::create_pipe(pipe, 4096));
  std::vector<platform::child_process> children;
  children.push_back(platform::start_program(
      rmail.program.c_str(), argv_of({"rmail", "cut"}).data(), std::move(pipe.read_end)));
  ASSERT_TRUE(children[0].valid());
  const std::string part = "Subject: cut\n\nthe first half";
  EXPECT_EQ(platform::write_all(pipe.write_end, part.data(), part.size()), part.size());
  platform::kill_mailer(children[0]);
  pipe.write_end.reset();
  platform::child_end end;
  ASSERT_EQ(platform::wait_for_any_child(children, end), 0);
  EXPECT_EQ(end.how, platform::child_end::kind::exited);
  EXPECT_NE(end.code, 0) << "the killed mailer's end reads as a success";
  EXPECT_TRUE(list_dir(rmail.records).empty()) << "the killed mailer recorded a delivery";

  ::SetEnvironmentVariableA("RMAIL_EXIT_STATUS", "7");
  children[0] = start_fed(rmail.program, {"rmail", "whole"}, "x");
  ::SetEnvironmentVariableA("RMAIL_EXIT_STATUS", nullptr);
  ASSERT_TRUE(children[0].valid());
  ASSERT_EQ(::WaitForSingleObject(reinterpret_cast<HANDLE>(children[0].native()), 60000),
            static_cast<DWORD>(WAIT_OBJECT_0));
  platform::kill_mailer(children[0]);
  ASSERT_EQ(platform::wait_for_any_child(children, end), 0);
  EXPECT_EQ(end.code, 7) << "a mailer that had ended by itself was given another end";
}

// Catches a mailer's own reader left running when the mailer is killed (it
// would see its input end after part of a body and deliver that): each
// mailer is in a job object of its own, and the whole job goes.
TEST(kill_mailer, the_reader_a_mailer_started_goes_with_it) {
  stand_in rmail;
  ::SetEnvironmentVariableA("RMAIL_READER_CHILD", "1");
  platform::pipe_ends pipe;
  ASSERT_TRUE(platform::create_pipe(pipe, 4096));
  std::vector<platform::child_process> children;
  children.push_back(platform::start_program(
      rmail.program.c_str(), argv_of({"rmail", "cut"}).data(), std::move(pipe.read_end)));
  ::SetEnvironmentVariableA("RMAIL_READER_CHILD", nullptr);
  ASSERT_TRUE(children[0].valid());
  const std::string part = "Subject: cut\n\nthe first half";
  EXPECT_EQ(platform::write_all(pipe.write_end, part.data(), part.size()), part.size());
  std::string reader_id;
  for (int i = 0; i < 6000 && reader_id.empty(); ++i) {
    for (const std::string& name : list_dir(rmail.records)) {
      if (name.rfind("reader-", 0) == 0) reader_id = read_file(rmail.records + "\\" + name);
    }
    if (reader_id.empty()) ::Sleep(10);
  }
  ASSERT_FALSE(reader_id.empty()) << "the mailer started no reader";
  HANDLE reader = ::OpenProcess(SYNCHRONIZE, FALSE, std::stoul(reader_id));
  ASSERT_NE(reader, nullptr);
  platform::kill_mailer(children[0]);
  pipe.write_end.reset();
  EXPECT_EQ(::WaitForSingleObject(reader, 10000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the reader outlived the mailer that started it";
  ::CloseHandle(reader);
  platform::child_end end;
  ASSERT_EQ(platform::wait_for_any_child(children, end), 0);
  for (const std::string& name : list_dir(rmail.records)) {
    EXPECT_EQ(name.rfind("reader-", 0), 0u) << "a reader recorded a delivery: " << name;
  }
}

// Catches a look at a mailer that waits for it, collects it (the wait
// after could not see it), or misreads how it ended.
TEST(child_has_ended, looks_without_waiting_and_leaves_the_child_to_be_collected) {
  stand_in rmail;
  ::SetEnvironmentVariableA("RMAIL_HOLD", (rmail.scratch / "release").c_str());
  std::vector<platform::child_process> children;
  children.push_back(start_fed(rmail.program, {"rmail", "held"}, "x"));
  ::SetEnvironmentVariableA("RMAIL_HOLD", nullptr);
  ASSERT_TRUE(children[0].valid());
  platform::child_end end;
  EXPECT_FALSE(platform::child_has_ended(children[0], end)) << "a running mailer seen ended";
  EXPECT_EQ(platform::wait_for_any_child(children, end, platform::wait_mode::no_block), -1)
      << "a running mailer collected without waiting";
  write_file(rmail.scratch / "release", "");
  ASSERT_EQ(::WaitForSingleObject(reinterpret_cast<HANDLE>(children[0].native()), 60000),
            static_cast<DWORD>(WAIT_OBJECT_0));

  ::SetEnvironmentVariableA("RMAIL_EXIT_STATUS", "3221225477");
  children.push_back(start_fed(rmail.program, {"rmail", "fails"}, "x"));
  ::SetEnvironmentVariableA("RMAIL_EXIT_STATUS", nullptr);
  ASSERT_EQ(::WaitForSingleObject(reinterpret_cast<HANDLE>(children[1].native()), 60000),
            static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_TRUE(platform::child_has_ended(children[1], end));
  EXPECT_EQ(end.how, platform::child_end::kind::exited);
  EXPECT_EQ(end.code, 0xC0000005u);
  ASSERT_TRUE(platform::child_has_ended(children[1], end)) << "the look collected it";
  std::span<platform::child_process> second(&children[1], 1);
  EXPECT_EQ(platform::wait_for_any_child(second, end, platform::wait_mode::no_block), 0);
  EXPECT_EQ(end.code, 0xC0000005u);
}

// --- The program search over the real file system -------------------------

struct search_case {
  const char* name;
  std::vector<std::string> files;  // made below the scratch folder
  std::string path;                // PATH, "%" standing for the scratch folder
  bool path_unset = false;
  program_kind kind;
  std::string found;  // below the scratch folder
};

// Catches PATH searched out of order, a trailing separator or letter case mishandled, a command
// file taken before a program further on, or the current directory searched where PATH does not
// name it.
TEST(program_search, order_separators_and_rounds) {
  const std::vector<search_case> cases = {
      {"trailing backslash",
       {"a\\rmail.exe"},
       "%\\a\\",
       false,
       program_kind::program,
       "a\\rmail.exe"},
      {"trailing slash", {"a\\rmail.exe"}, "%\\a/", false, program_kind::program, "a\\rmail.exe"},
      {"no trailing separator",
       {"a\\rmail.exe"},
       "%\\a",
       false,
       program_kind::program,
       "a\\rmail.exe"},
      {"first of several",
       {"b\\rmail.exe", "c\\rmail.exe"},
       "%\\a;%\\b\\;%\\c/",
       false,
       program_kind::program,
       "b\\rmail.exe"},
      {"program anywhere beats an earlier command file",
       {"a\\rmail.cmd", "c\\rmail.exe"},
       "%\\a;%\\b;%\\c",
       false,
       program_kind::program,
       "c\\rmail.exe"},
      {"command file when no program",
       {"b\\rmail.cmd", "c\\rmail.cmd"},
       "%\\a;%\\b;%\\c",
       false,
       program_kind::command_file,
       "b\\rmail.cmd"},
      {"names match without letter case",
       {"a\\RMail.EXE"},
       "%\\a",
       false,
       program_kind::program,
       "a\\RMail.EXE"},
      {"an empty element is searched nowhere, not even where we started",
       {"rmail.exe", "c\\rmail.exe", "b\\rmail.exe"},
       "%\\a;;%\\b",
       false,
       program_kind::program,
       "b\\rmail.exe"},
      {"start directory only where PATH names it",
       {"rmail.exe", "b\\rmail.exe"},
       "%\\b",
       false,
       program_kind::program,
       "b\\rmail.exe"},
      {"PATH unset searches nothing", {"rmail.exe"}, "", true, program_kind::none, ""},
      {"nothing anywhere", {"a\\other.exe"}, "%\\a;%\\b", false, program_kind::none, ""},
  };
  for (const search_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    for (const char* dir : {"a", "b", "c"}) make_dir(scratch / dir);
    for (const std::string& file : c.files) write_file(scratch / file, "MZ");
    std::string path = c.path;
    for (std::size_t at; (at = path.find('%')) != std::string::npos;) {
      path.replace(at, 1, scratch.path());
    }
    std::string before;
    ASSERT_TRUE(platform::current_directory(before));
    // Started in the scratch directory, standing in another by the search,
    // as dovrin stands in Errors when it tells postmaster.
    ASSERT_TRUE(::SetCurrentDirectoryA(scratch.path().c_str()));
    platform::prepare_process();
    ASSERT_TRUE(::SetCurrentDirectoryA((scratch / "c").c_str()));
    program_choice choice = find_program("rmail", c.path_unset ? nullptr : path.c_str());
    ::SetCurrentDirectoryA(before.c_str());
    platform::prepare_process();
    EXPECT_EQ(choice.kind, c.kind);
    if (c.kind != program_kind::none) {
      // Found by its full name; the file system's own spelling of the
      // letters is not asked for.
      EXPECT_EQ(::CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, choice.path.c_str(), -1,
                                 (scratch / c.found).c_str(), -1),
                CSTR_EQUAL)
          << choice.path;
    }
  }
}

// Catches an rmail.exe that cannot run (a directory) passed over for a later one instead of taken
// and failing to start.
TEST(program_search, first_entry_is_taken_even_when_it_cannot_run) {
  scratch_dir scratch;
  make_dir(scratch / "a");
  make_dir(scratch / "a\\rmail.exe");  // a directory of that name
  make_dir(scratch / "b");
  copy_program(recording_rmail_path(), scratch / "b\\rmail.exe");
  const std::string path = scratch / "a" + ";" + scratch / "b";
  program_choice choice = find_program("rmail", path.c_str());
  EXPECT_EQ(choice.kind, program_kind::program);
  EXPECT_EQ(choice.path, scratch / "a\\rmail.exe");
  platform::pipe_ends pipe;
  ASSERT_TRUE(platform::create_pipe(pipe, 4096));
  const words argv = {"rmail", "x"};
  EXPECT_FALSE(
      platform::start_program(choice.path.c_str(), argv_of(argv).data(), std::move(pipe.read_end))
          .valid());
}

// --- Owner and DACL -----------------------------------------------------------

struct sid_holder {
  PSID sid = nullptr;
  explicit sid_holder(const char* text) { ::ConvertStringSidToSidA(text, &sid); }
  ~sid_holder() { ::LocalFree(sid); }
};

// An ACL from SDDL, e.g. "D:(A;;FA;;;WD)".
struct acl_holder {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  explicit acl_holder(const std::string& sddl) {
    ::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                           &descriptor, nullptr);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    if (descriptor != nullptr) ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  }
  ~acl_holder() { ::LocalFree(descriptor); }
};

std::string user_sid_text() {
  LPSTR text = nullptr;
  ::ConvertSidToStringSidA(platform::win32::current_user(), &text);
  std::string sid = text;
  ::LocalFree(text);
  return sid;
}

// Catches a relative PATH element searched at all: Windows starts a program only by its name, and
// a neighbour who renames the start directory (or a folder above it) and puts another in its place
// would choose which program that name leads to.
TEST(program_search, relative_elements_are_not_searched) {
  scratch_dir scratch;
  const std::string start = scratch / "start";
  make_dir(start);
  make_dir(start + "\\sub");
  write_file(start + "\\rmail.exe", "MZ");
  write_file(start + "\\sub\\rmail.exe", "MZ");
  std::string before;
  ASSERT_TRUE(platform::current_directory(before));
  ASSERT_TRUE(::SetCurrentDirectoryA(start.c_str()));
  platform::prepare_process();
  for (const char* path : {".", "", "sub", ".\\sub;;."}) {
    SCOPED_TRACE(std::string("PATH \"") + path + "\"");
    EXPECT_EQ(find_program("rmail", path).kind, program_kind::none);
  }
  ::SetCurrentDirectoryA(before.c_str());
  platform::prepare_process();
}

// Catches a directory trusted or judged private against its owner and DACL: a deny entry credited,
// an add-only or removing grant misjudged, or inherit-only or creator-owner entries misread.
TEST(directory_access, owner_and_dacl_judged) {
  const std::string me = user_sid_text();
  struct access_case {
    const char* name;
    std::string owner;  // SID text
    std::string dacl;   // SDDL
    bool trusted;
    bool private_to_us;
  };
  const std::vector<access_case> cases = {
      {"ours alone", me, "D:P(A;;FA;;;" + me + ")(A;;FA;;;SY)", true, true},
      {"administrators own it", "BA", "D:(A;;FA;;;BA)(A;;FR;;;WD)", true, true},
      {"others may read", me, "D:(A;;FA;;;" + me + ")(A;;FRFX;;;WD)", true, true},
      {"others may add, not remove", me, "D:(A;;FA;;;" + me + ")(A;;0x100007;;;WD)", true, false},
      {"generic write adds only", me, "D:(A;;FA;;;" + me + ")(A;;GW;;;BU)", true, false},
      {"others may remove entries", me, "D:(A;;FA;;;" + me + ")(A;;0x40;;;WD)", false, false},
      {"others may change the DACL", me, "D:(A;;FA;;;" + me + ")(A;;WD;;;WD)", false, false},
      {"others may take it over", me, "D:(A;;FA;;;" + me + ")(A;;WO;;;WD)", false, false},
      {"full control for everyone", me, "D:(A;;FA;;;WD)", false, false},
      {"generic all for users", me, "D:(A;;GA;;;BU)", false, false},
      {"a deny entry is not credited", me, "D:(D;;FA;;;WD)(A;;FA;;;WD)", false, false},
      {"inherit-only entries are for what is inside", me, "D:(A;OICIIO;FA;;;WD)", true, true},
      {"creator owner stands for the owner", me, "D:(A;OICI;FA;;;CO)", true, true},
      {"owned by someone else", "S-1-5-21-1-2-3-4242", "D:(A;;FA;;;S-1-5-21-1-2-3-4242)", false,
       false},
      {"owned by everyone", "WD", "D:(A;;FR;;;WD)", false, false},
  };
  for (const access_case& c : cases) {
    SCOPED_TRACE(c.name);
    sid_holder owner(c.owner.c_str());
    acl_holder acl(c.dacl);
    ASSERT_NE(owner.sid, nullptr);
    ASSERT_NE(acl.dacl, nullptr) << c.dacl;
    EXPECT_EQ(platform::win32::access_allowed(owner.sid, acl.dacl,
                                              platform::win32::directory_rule::trusted),
              c.trusted);
    EXPECT_EQ(platform::win32::access_allowed(owner.sid, acl.dacl,
                                              platform::win32::directory_rule::private_to_us),
              c.private_to_us);
  }
  sid_holder me_sid(me.c_str());
  EXPECT_FALSE(platform::win32::access_allowed(me_sid.sid, nullptr,
                                               platform::win32::directory_rule::trusted))
      << "a NULL DACL lets everybody do everything";
}

// Gives `path` the DACL `sddl`; false where the file system keeps none.
bool set_dacl(const std::string& path, const std::string& sddl) {
  acl_holder acl(sddl);
  if (acl.dacl == nullptr) return false;
  return ::SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, acl.dacl, nullptr) == ERROR_SUCCESS;
}

// Catches an Errors made over an existing one, with other grants than ours and the system's, or not
// entered and trusted as private afterwards.
TEST(directory_access, private_directory_is_made_and_read_back_that_way) {
  scratch_dir scratch;
  std::string before;
  ASSERT_TRUE(platform::current_directory(before));
  ASSERT_TRUE(::SetCurrentDirectoryA(scratch.path().c_str()));
  EXPECT_TRUE(platform::make_private_directory("Errors"));
  EXPECT_FALSE(platform::make_private_directory("Errors")) << "it exists already";
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoA("Errors", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  // Exactly two grants, ours and the system's, nothing inherited.
  EXPECT_EQ(dacl->AceCount, 2u);
  sid_holder system("SY");
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID grantee = &ace->SidStart;
    EXPECT_TRUE(::EqualSid(grantee, platform::win32::current_user()) ||
                ::EqualSid(grantee, system.sid));
  }
  ::LocalFree(descriptor);
  EXPECT_TRUE(platform::enter_private_directory("Errors"));
  EXPECT_EQ(platform::current_directory_trust(), platform::trust::trusted);
  ::SetCurrentDirectoryA(before.c_str());
}

// Catches a directory everyone may change entered or trusted, one below it trusted, a refused one
// left current, or one others may only read refused.
TEST(directory_access, directory_others_may_change_is_not_entered) {
  // What the file system keeps is what is judged: wine keeps a DACL as
  // the Unix mode bits it maps to, so only grants those can carry are
  // made here (an add-only grant is judged in the table above).
  scratch_dir scratch;
  const std::string open_dir = scratch / "open";
  const std::string readable_dir = scratch / "readable";
  make_dir(open_dir);
  make_dir(readable_dir);
  const std::string me = user_sid_text();
  ASSERT_TRUE(set_dacl(open_dir, "D:P(A;OICI;FA;;;" + me + ")(A;OICI;FA;;;WD)"));
  ASSERT_TRUE(set_dacl(readable_dir, "D:P(A;OICI;FA;;;" + me + ")(A;OICI;FRFX;;;WD)"));
  std::string before;
  ASSERT_TRUE(platform::current_directory(before));
  EXPECT_FALSE(platform::enter_trusted_directory(open_dir.c_str()));
  EXPECT_FALSE(platform::enter_private_directory(open_dir.c_str()));
  std::string here;
  ASSERT_TRUE(platform::current_directory(here));
  EXPECT_EQ(here, before) << "a refused directory leaves us where we were";
  ASSERT_TRUE(::SetCurrentDirectoryA(open_dir.c_str()));
  EXPECT_EQ(platform::current_directory_trust(), platform::trust::not_trusted);
  ASSERT_TRUE(::SetCurrentDirectoryA(before.c_str()));
  // A folder of ours that others may only read, below one that Everyone
  // may change: whoever may rename things in the one above decides where
  // its name leads.
  const std::string below_open = open_dir + "\\ours";
  make_dir(below_open);
  ASSERT_TRUE(set_dacl(below_open, "D:P(A;OICI;FA;;;" + me + ")(A;OICI;FRFX;;;WD)"));
  EXPECT_FALSE(platform::enter_trusted_directory(below_open.c_str()))
      << "a base below a folder Everyone may change was trusted";
  ASSERT_TRUE(platform::current_directory(here));
  EXPECT_EQ(here, before);
  EXPECT_TRUE(platform::enter_trusted_directory(readable_dir.c_str()));
  EXPECT_EQ(platform::current_directory_trust(), platform::trust::trusted);
  ::SetCurrentDirectoryA(before.c_str());
  EXPECT_TRUE(platform::enter_private_directory(readable_dir.c_str()));
  ::SetCurrentDirectoryA(before.c_str());
}

// Catches a base directory on another drive not made current, so that a new file lands on the old
// drive.
TEST(directory_access, base_directory_on_another_drive_becomes_current) {
  // D: is a folder of the build's own (the wine fixture links it).
  scratch_dir on_d("D:");
  scratch_dir on_c;
  std::string before;
  ASSERT_TRUE(platform::current_directory(before));
  ASSERT_TRUE(::SetCurrentDirectoryA(on_c.path().c_str()));
  EXPECT_TRUE(platform::enter_trusted_directory(on_d.path().c_str()));
  std::string here;
  ASSERT_TRUE(platform::current_directory(here));
  EXPECT_EQ(here, on_d.path());
  // And a name made now lands there.
  platform::handle file;
  EXPECT_EQ(platform::create_private_file("Er01.000", file), platform::create_result::created);
  file.reset();
  platform::keep_saved_file();
  EXPECT_EQ(list_dir(on_d.path()), std::vector<std::string>{"Er01.000"});
  EXPECT_EQ(platform::create_private_file("Er01.000", file), platform::create_result::exists);
  ::SetCurrentDirectoryA(before.c_str());
}

// --- Standard error, the pause ------------------------------------------------

// Catches a line feed of standard error not written as CR LF, or a byte lost or doubled where the
// layer's buffer fills.
TEST(standard_error, every_line_feed_goes_out_as_cr_lf) {
  // Long enough to cross the layer's own buffer with a line feed at every
  // possible place of it.
  std::string text = "dovrin: Sleeping\n\nno line end";
  std::string want = "dovrin: Sleeping\r\n\r\nno line end";
  for (int i = 0; i < 700; ++i) {
    text += "\n";
    want += "\r\n";
  }
  text += "x\n";
  want += "x\r\n";
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 1 << 16));
  HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, write_end);
  platform::write_standard_error(text.data(), text.size());
  ::SetStdHandle(STD_ERROR_HANDLE, saved);
  ::CloseHandle(write_end);
  std::string got;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) got.append(buffer, n);
  ::CloseHandle(read_end);
  EXPECT_TRUE(bytes_equal(got, want));
}

// Catches the idle part of the pause run above idle priority, or the thread not back at normal
// priority afterwards.
TEST(pause, idle_half_runs_at_idle_priority_and_ends_at_normal) {
  HANDLE self = ::GetCurrentThread();
  ::SetThreadPriority(self, THREAD_PRIORITY_HIGHEST);
  int during = 0;
  platform::run_at_idle_priority(
      [](void* seen) { *static_cast<int*>(seen) = ::GetThreadPriority(::GetCurrentThread()); },
      &during);
  EXPECT_EQ(during, THREAD_PRIORITY_IDLE);
  EXPECT_EQ(::GetThreadPriority(self), THREAD_PRIORITY_NORMAL);
}

// Catches a variable name matched with its letter case, a missing variable found, or a hidden =C:
// entry taken for one with an empty name.
TEST(environment, names_match_without_letter_case_and_the_first_entry_counts) {
  // The layer reads its copy once; what this process had at its start.
  EXPECT_NE(platform::environment_value("SystemRoot"), nullptr);
  EXPECT_STREQ(platform::environment_value("SYSTEMROOT"),
               platform::environment_value("systemroot"));
  EXPECT_EQ(platform::environment_value("DOVRIN_NO_SUCH_VARIABLE"), nullptr);
  EXPECT_EQ(platform::environment_value(""), nullptr) << "the hidden =C: entries are no name";
}

// Catches what queue_files_cases.h lists, on this layer.
TEST(queue_files, hold_what_the_queue_relies_on) {
  scratch_dir scratch;
  char before[MAX_PATH];
  ::GetCurrentDirectoryA(sizeof before, before);
  ASSERT_TRUE(::SetCurrentDirectoryA(scratch.path().c_str()));
  check_queue_files();
  ::SetCurrentDirectoryA(before);
}

}  // namespace
}  // namespace dovrin::test
