// What the process tests of dovrin-check share: running the real
// dovrin-check (and its test build's copy, which reads its defaults file
// below its current directory), reading its report, and running dovrin on
// the same input to compare the two.
//
// Owns nothing beyond what the harness owns. Failure: through GoogleTest.
#pragma once

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "intake/body_sum.h"
#include "support/process_harness.h"

namespace dovrin::test {

using environment = std::vector<std::pair<std::string, std::string>>;

inline std::string check_path() { return DOVRIN_CHECK_BINARY; }
inline std::string check_testing_path() { return DOVRIN_CHECK_TESTING_BINARY; }

// dovrin-check starts no program but the wrapper it is told of: nothing on
// its PATH could deliver.
inline const environment plain_environment = {{"PATH", "/nonexistent/dovrin-test"}};

// The batches of the cases dovrin-check's hints are about.
inline std::string fixture_path(const std::string& name) {
  return std::string(DOVRIN_TEST_FIXTURES) + "/" + name;
}

// A record whose checksum field holds its message's sum, as a sender of
// ours writes it.
inline std::string summed_record(const std::string& addresses, const std::string& body) {
  const std::string kept = translated(body);
  char field[8];
  std::snprintf(field, sizeof field, "%04x", sum_of_body(kept.data(), kept.size()));
  return record(addresses, body, field);
}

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

// The time a saved file was last changed: the list's order.
inline void set_modified(const std::string& path, long seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// The "Error:" line of a saved file, without its line feed.
inline std::string first_line(const std::string& saved) {
  return saved.substr(0, saved.find('\n'));
}

inline std::string after_first_line(const std::string& saved) {
  return saved.substr(saved.find('\n') + 1);
}

}  // namespace dovrin::test
