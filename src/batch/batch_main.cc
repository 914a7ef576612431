#include "batch/batch_main.h"

#include "batch/command_line.h"
#include "batch/complaint.h"
#include "batch/flush_queue.h"
#include "batch/list_queue.h"
#include "batch/queue_message.h"
#include "check/installed.h"
#include "check/text_out.h"
#include "platform/process.h"
#include "report/exit_statuses.h"

namespace dovrin::batch {

int batch_main(int argc, char** argv) {
  // Among what this does: a write to a reader that has gone comes back
  // short instead of ending us, and closed standard streams are opened on
  // the null device before any file of ours could take their numbers.
  platform::prepare_process();
  batch_options options;
  std::string complaint;
  if (!read_command_line(argc, argv, options, complaint)) {
    complain(status_usage, complaint);
    return complain(status_usage, "try 'dovrin-batch --help'");
  }
  const char* defaults = check::installed::defaults_file;
  switch (options.what) {
    case mode::help:
    case mode::version: {
      check::text_out out(check::stream::output);
      if (options.what == mode::help) {
        out.put(usage_text());
      } else {
        out.put("dovrin-batch ").put(check::installed::version).end_line();
      }
      out.flush();
      return out.failed() ? status_try_again_later : status_done;
    }
    case mode::queue:
      return queue_message(defaults, options.neighbour, options.addresses);
    case mode::flush:
      return flush_queues(defaults, options.flush);
    case mode::list:
      return list_queues(defaults, options.neighbours);
  }
  return status_usage;
}

}  // namespace dovrin::batch
