// What the process tests of dovrin-check share: running the real
// dovrin-check (and its test build's copy, which reads its defaults file
// below its current directory), reading its report, and running dovrin on
// the same input to compare the two.
//
// Owns nothing beyond what the harness owns. Failure: through GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/process_harness.h"

namespace dovrin::test {

using environment = std::vector<std::pair<std::string, std::string>>;

inline std::string check_path() { return DOVRIN_CHECK_BINARY; }
inline std::string check_testing_path() { return DOVRIN_CHECK_TESTING_BINARY; }

// dovrin-check itself starts nothing along PATH; a PATH that leads nowhere
// keeps any program it might start from the machine's own.
inline const environment plain_environment = {{"PATH", "/nonexistent"}};

inline run_result run_check(const std::vector<std::string>& args,
                            const environment& env = plain_environment,
                            const std::string& input = "") {
  run_options run;
  run.binary = check_path();
  run.args = args;
  run.env = env;
  run.input = input;
  return run_dovrin(run);
}

// The fault line of a report: "NAME: fault at record R, header line at
// offset O: REASON".
struct reported_fault {
  bool found = false;
  std::size_t record = 0;
  std::uint64_t offset = 0;
  std::string reason;
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

inline reported_fault fault_in(const std::string& report) {
  reported_fault fault;
  const std::string mark = ": fault at record ";
  for (const std::string& line : lines_of(report)) {
    const std::size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    const std::size_t record_end = line.find(", header line at offset ", at);
    const std::size_t offset_start = record_end + sizeof ", header line at offset " - 1;
    const std::size_t offset_end = line.find(": ", offset_start);
    if (record_end == std::string::npos || offset_end == std::string::npos) continue;
    fault.found = true;
    fault.record = std::stoul(line.substr(at + mark.size(), record_end - at - mark.size()));
    fault.offset = std::stoull(line.substr(offset_start, offset_end - offset_start));
    fault.reason = line.substr(offset_end + 2);
    return fault;
  }
  return fault;
}

inline bool has_line(const std::string& report, const std::string& wanted) {
  for (const std::string& line : lines_of(report)) {
    if (line == wanted) return true;
  }
  return false;
}

// What dovrin made of a batch: its status, its saved file (empty when
// none) and the records it delivered (postmaster's notice left out).
struct dovrin_outcome {
  int status = -1;
  std::string saved;
  std::vector<rmail_call> deliveries;
};

inline dovrin_outcome run_real_dovrin(const std::string& input, const environment& extra = {}) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  run_options run;
  run.env = mail.env();
  run.env.insert(run.env.end(), extra.begin(), extra.end());
  run.input = input;
  dovrin_outcome outcome;
  outcome.status = run_dovrin(run).status;
  const std::vector<std::string> saved = list_dir(mail.base + "/Errors");
  if (saved.size() == 1) outcome.saved = read_file(mail.base + "/Errors/" + saved[0]);
  collect_leftovers();  // every mailer it started has ended and left its record
  for (const rmail_call& call : recorded_calls(mail.records)) {
    if (call.argv != std::vector<std::string>{"rmail", "postmaster"}) {
      outcome.deliveries.push_back(call);
    }
  }
  return outcome;
}

// A message as mail is: lines, the last one ended.
inline std::string mail_body(std::size_t size, unsigned seed = 0) {
  std::string body;
  for (std::size_t i = 0; body.size() < size; ++i) {
    body += "line " + std::to_string(i) + " of message " + std::to_string(seed) + "\n";
  }
  body.resize(size);
  body.back() = '\n';
  return body;
}

// The "Error:" line of a saved file, without its line feed.
inline std::string first_line(const std::string& saved) {
  return saved.substr(0, saved.find('\n'));
}

inline std::string after_first_line(const std::string& saved) {
  return saved.substr(saved.find('\n') + 1);
}

}  // namespace dovrin::test
