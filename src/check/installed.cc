/*
 * Defines the constants from the build's macros; if one of those is not defined, compilation fails
 * here.
 */
#include "check/installed.h"

namespace dovrin::check::installed {

const char* const version = DOVRIN_VERSION;
const char* const defaults_file = DOVRIN_DEFAULTS_FILE;
const char* const default_spool = DOVRIN_DEFAULT_SPOOL;
const char* const wrapper = DOVRIN_WRAPPER;
const char* const runuser = DOVRIN_RUNUSER;

}  // namespace dovrin::check::installed
