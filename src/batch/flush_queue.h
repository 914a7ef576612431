// Flushing the queues: for each neighbour, its queued records in the
// order they were queued, claimed into its sending area, put together
// into batches of at most the size asked for (a larger record goes
// alone), and each batch handed to `uux -r -p [-g G] NEIGHBOUR!dovrin`.
//
// A batch is first written whole into a file with no name, which uux is
// then given as its standard input: uux reads a batch to its end and
// queues what it read, so a flush that dies while a batch goes in must
// leave uux nothing but whole records. A record is removed once the uux
// that took its batch ended with 0; when it ended otherwise, the batch's
// records go back into the queue for the next flush. One flush works on
// a neighbour at a time (its flush lock); a flush that finds records in
// the sending area at its start (a flush that died) puts them back first,
// so they go again: a record may be sent twice, never lost.
//
// Owns: the batch file and uux while it runs.
// Failure: the status (report/exit_statuses.h): 75 when some neighbour's
// records stay queued for a later flush; each cause on standard error and
// in the operator's log.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dovrin::batch {

struct flush_options {
  std::size_t max_size = std::size_t{1} << 20;
  std::string grade;                    // empty: uux's own
  std::string uux;                      // empty: "uux" along PATH
  std::vector<std::string> neighbours;  // empty: every one with a queue
};

int flush_queues(const char* defaults_file, const flush_options& options);

// The argument vector of uux for a batch to `neighbour`, argv[0] included.
std::vector<std::string> uux_arguments(const std::string& uux, const std::string& neighbour,
                                       const std::string& grade);

}  // namespace dovrin::batch
