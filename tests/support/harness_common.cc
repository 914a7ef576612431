// The parts of the process-test harness that are the same on every system.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/harness.h"

namespace dovrin::test {

std::string printable(const std::string& bytes) { return escaped_window(bytes, 0, bytes.size()); }

// Works line by line and keeps each line's newline, so the lines that stay come out byte for byte.
// A last line without a newline counts as a line too.
std::string without_progress(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
    // Compares eight characters, the blank included: "dovrin: sent" goes, while "dovrin:" alone is
    // shorter and stays.
    if (text.compare(start, 8, "dovrin: ") != 0) out.append(text, start, end - start);
    start = end;
  }
  return out;
}

std::string only_entry(const std::string& dir, const std::vector<std::string>& besides) {
  std::vector<std::string> names;
  for (const std::string& name : list_dir(dir)) {
    if (std::find(besides.begin(), besides.end(), name) == besides.end()) names.push_back(name);
  }
  // None and several both fail the test without ending it, so the caller goes on with an empty
  // name.
  if (names.size() != 1) {
    ADD_FAILURE() << "want one entry in " << dir << " besides those known, got " << names.size();
    return "";
  }
  return names[0];
}

// The condition is tried before the clock is looked at, so it is tested at least once even with 0
// seconds.
bool wait_until(const std::function<bool()>& condition, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// An entry of `more` replaces the value in place or goes to the end; if `more` repeats a name, its
// last value wins.
environment with_entries(environment env, const environment& more) {
  for (const auto& entry : more) {
    auto same = std::find_if(env.begin(), env.end(),
                             [&](const auto& given) { return given.first == entry.first; });
    if (same != env.end()) {
      same->second = entry.second;
    } else {
      env.push_back(entry);
    }
  }
  return env;
}

mail_setup::mail_setup(const scratch_dir& scratch, bool with_rmail)
    : bin(scratch / "bin"),
      tools(scratch / "tools"),
      records(scratch / "records"),
      base(scratch / "base"),
      work(scratch / "run") {
  for (const std::string& dir : {bin, tools, records, base, work}) make_dir(dir);
  let_every_user_write(records);
  if (with_rmail) install_recording_rmail(bin);
  install_system_tools(tools);
}

run_options mail_setup::options(const std::string& input, const environment& more) const {
  run_options o;
  o.input = input;
  o.env = env(more);
  o.cwd = work;
  return o;
}

std::vector<std::string> mail_setup::saved() const { return list_dir(base + "/Errors"); }

// Throws unless there is exactly one file; a missing Errors directory lists as empty and so counts
// as 0.
std::string mail_setup::saved_file() const {
  std::vector<std::string> names = saved();
  if (names.size() != 1) throw std::runtime_error(std::to_string(names.size()) + " saved files");
  return read_file(base + "/Errors/" + names[0]);
}

run_result run_dovrin(const run_options& options) { return dovrin_run(options).wait(); }

}  // namespace dovrin::test
