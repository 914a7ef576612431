#include "check/check_main.h"

#include "check/check_mode.h"
#include "check/command_line.h"
#include "check/cut_mode.h"
#include "check/installed.h"
#include "check/list_mode.h"
#include "check/requeue_mode.h"
#include "check/text_out.h"
#include "platform/process.h"
#include "report/exit_statuses.h"

namespace dovrin::check {

int check_main(int argc, char** argv) {
  // Among what this does: a reader of standard output that has gone makes
  // a write come back short instead of ending us.
  platform::prepare_process();
  check_options options;
  std::string complaint;
  if (!read_command_line(argc, argv, options, complaint)) {
    text_out(stream::error).put("dovrin-check: ").put(complaint).end_line();
    text_out(stream::error).put("Try 'dovrin-check --help'.").end_line();
    return status_trouble;
  }
  auto operand = [&]() -> const char* {
    return options.operands.empty() ? nullptr : options.operands[0].c_str();
  };
  switch (options.what) {
    case mode::help: {
      text_out out(stream::output);
      out.put(usage_text());
      out.flush();
      // The flush has to come first: a write error may show only once the buffered text goes out.
      return out.failed() ? status_trouble : status_good;
    }
    case mode::version: {
      text_out out(stream::output);
      out.put("dovrin-check ").put(installed::version).end_line();
      out.flush();
      return out.failed() ? status_trouble : status_good;
    }
    case mode::check:
      return check_inputs(options.operands, options.verbose);
    case mode::from_record:
      return cut_from_record(operand(), options.from_record);
    case mode::list:
      return list_saved_batches(operand());
    case mode::requeue:
      // operands[0] needs no test here, since read_command_line refuses this mode unless there is
      // exactly one operand.
      return requeue_saved_batch(options.operands[0], options.force,
                                 options.wrapper.empty() ? installed::wrapper : options.wrapper);
  }
  return status_trouble;
}

}  // namespace dovrin::check
