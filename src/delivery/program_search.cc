/*
 * Turns a program name into a path and, for a mailer, into a running child. Both lookups by name
 * go through `find_program`, which walks the directories once for each round. They part on a
 * command file: `start_found_program` hands it to the interpreter, `locate_named_program` treats
 * it as not found. No result is kept between calls.
 */
#include "delivery/program_search.h"

#include <new>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/programs.h"

namespace dovrin {

namespace {

bool search_round(const std::string& file, const std::string& search_path, char separator,
                  std::string& found) {
  // Empty elements count: "/a::/b" is tried as "/a", "" and "/b", and an empty path as one empty
  // element. `start` can reach the size of the path, never pass it, so the view stays in range.
  std::size_t start = 0;
  for (;;) {
    std::size_t end = search_path.find(separator, start);
    std::string_view directory(search_path.data() + start,
                               (end == std::string::npos ? search_path.size() : end) - start);
    std::string path;
    if (platform::full_path(directory, file, path) && platform::program_file_exists(path.c_str())) {
      found = path;
      return true;
    }
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

}  // namespace

program_choice find_program(const char* name, const char* search_path) {
  if (search_path == nullptr) search_path = platform::default_program_path();
  program_choice choice;
  if (search_path == nullptr) return choice;
  const std::string directories(search_path);
  const platform::search_rules rules = platform::program_search_rules();
  if (search_round(std::string(name) + rules.program_suffix, directories, rules.separator,
                   choice.path)) {
    choice.kind = program_kind::program;
  } else if (search_round(std::string(name) + ".cmd", directories, rules.separator, choice.path)) {
    choice.kind = program_kind::command_file;
  }
  return choice;
}

named_program locate_named_program(const std::string& name, std::string& path) {
  if (name.find('/') != std::string::npos) {
    // An absolute name is not looked up here: `found` does not promise that the file exists.
    if (name[0] == '/') {
      path = name;
      return named_program::found;
    }
    return platform::full_path("", name, path) ? named_program::found : named_program::no_full_name;
  }
  const program_choice found = find_program(name.c_str(), platform::environment_value("PATH"));
  // `path` is left untouched on this return.
  if (found.kind != program_kind::program) return named_program::not_found;
  path = found.path;
  return named_program::found;
}

platform::child_process start_found_program(const char* name, const char* const* argv,
                                            platform::handle input) try {
  // On the returns that start nothing, `input` is still this function's own parameter and ends
  // with it.
  program_choice choice = find_program(name, platform::environment_value("PATH"));
  switch (choice.kind) {
    case program_kind::none:
      return {};
    case program_kind::program:
      return platform::start_program(choice.path.c_str(), argv, std::move(input));
    case program_kind::command_file: {
      const char* interpreter = platform::environment_value("COMSPEC");
      if (interpreter == nullptr || *interpreter == '\0') return {};
      return platform::start_command_file(interpreter, choice.path.c_str(), argv, std::move(input));
    }
  }
  return {};
} catch (const std::bad_alloc&) {
  return {};  // no memory for the path: the start fails
}

}  // namespace dovrin
