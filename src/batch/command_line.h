// The command line of dovrin-batch: queueing (NEIGHBOUR ADDRESS...), a
// flush with its options and neighbours, a listing, the help or the
// version; or the complaint that makes it a usage error.
//
// In the queueing form nothing after the neighbour is an option: every
// word is an address, and one that begins with "-" is refused as an
// address (status 65), never taken as an option.
//
// Owns nothing. Failure: false with the complaint; nothing is written.
#pragma once

#include <string>
#include <vector>

#include "batch/flush_queue.h"

namespace dovrin::batch {

enum class mode { queue, flush, list, help, version };

struct batch_options {
  mode what = mode::queue;
  std::string neighbour;                // queue
  std::vector<std::string> addresses;   // queue
  flush_options flush;                  // flush: its options and neighbours
  std::vector<std::string> neighbours;  // list
};

bool read_command_line(int argc, char** argv, batch_options& options, std::string& complaint);

const char* usage_text();

}  // namespace dovrin::batch
