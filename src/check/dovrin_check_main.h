// The entry routine of dovrin-check: reads the command line, prepares the
// process as dovrin's is prepared, and runs the mode asked for.
//
// Owns nothing. Failure: the exit status (report/exit_statuses.h); a usage error
// is said on standard error with where to find the usage.
#pragma once

namespace dovrin::check {

int dovrin_check_main(int argc, char** argv);

}  // namespace dovrin::check
