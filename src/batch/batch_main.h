// The entry routine of dovrin-batch: prepares the process as dovrin's is
// prepared, reads the command line and runs the mode asked for.
//
// Owns nothing. Failure: the exit status (report/exit_statuses.h); a
// usage error is said on standard error with where to find the usage.
#pragma once

namespace dovrin::batch {

int batch_main(int argc, char** argv);

}  // namespace dovrin::batch
