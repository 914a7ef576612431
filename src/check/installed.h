// What dovrin-check takes from the system it is installed on, fixed when
// it is built: the build's DOVRIN_DEFAULTS_FILE, DOVRIN_DEFAULT_SPOOL,
// DOVRIN_WRAPPER and DOVRIN_RUNUSER. The test build's copy of the program
// names its own defaults file and spool, below its current directory, so
// a test never reads the machine's.
//
// Owns nothing; constants only, each defined in installed.cc.
#pragma once

namespace dovrin::check::installed {

extern const char* const version;
// The file whose DOVRIN= line names the spool when the environment has
// no DOVRIN.
extern const char* const defaults_file;
// The spool when the defaults file is not there or names none, as for the
// package's wrapper (debian/spool.sh).
extern const char* const default_spool;
// What --requeue feeds by default: the checking wrapper.
extern const char* const wrapper;
// How the administrator runs a program as the spool's owner.
extern const char* const runuser;

}  // namespace dovrin::check::installed
