#include "delivery/program_search.h"

#include <new>
#include <vector>

#include "platform/platform.h"

namespace dovrin {

namespace {

// The found file is named by its full path, so that what runs does not
// depend on how PATH spelled its directory.
std::string candidate(std::string_view directory, const std::string& file) {
  std::string path;
  if (directory.empty() || directory[0] != '/') {
    char cwd[4096];
    path = platform::current_directory(cwd, sizeof cwd) ? cwd : ".";
    if (!directory.empty() && directory != ".") {
      path += '/';
      path += directory;
    }
  } else {
    path = directory;
  }
  if (path.back() != '/') path += '/';
  return path + file;
}

bool search_round(const std::string& file, const std::string& search_path, std::string& found) {
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = search_path.find(':', start);
    std::string_view directory(search_path.data() + start,
                               (colon == std::string::npos ? search_path.size() : colon) - start);
    std::string path = candidate(directory, file);
    if (platform::program_file_exists(path.c_str())) {
      found = path;
      return true;
    }
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

}  // namespace

program_choice find_program(const char* name, const char* search_path) {
  std::string directories = search_path != nullptr ? search_path : platform::default_program_path();
  program_choice choice;
  if (search_round(name, directories, choice.path)) {
    choice.kind = program_kind::program;
  } else if (search_round(std::string(name) + ".cmd", directories, choice.path)) {
    choice.kind = program_kind::command_file;
  }
  return choice;
}

long start_program(const char* name, const char* const* argv) try {
  program_choice choice = find_program(name, platform::environment_value("PATH"));
  switch (choice.kind) {
    case program_kind::none:
      return -1;
    case program_kind::program:
      return platform::spawn_program(choice.path.c_str(), argv);
    case program_kind::command_file: {
      const char* interpreter = platform::environment_value("COMSPEC");
      if (interpreter == nullptr || *interpreter == '\0') return -1;
      std::vector<const char*> command{interpreter, choice.path.c_str()};
      for (const char* const* arg = argv + 1; *arg != nullptr; ++arg) command.push_back(*arg);
      command.push_back(nullptr);
      return platform::spawn_program(interpreter, command.data());
    }
  }
  return -1;
} catch (const std::bad_alloc&) {
  return -1;  // no memory for the path or the argument list: the start fails
}

}  // namespace dovrin
