// A stand-in for a mail program that is set-user-ID root and takes another
// user's identity before it reads, as the system's own rmail does: once it
// has, the user who started it may no longer signal it. Installed by a test
// as a root-owned copy with mode 4755.
//
// With IDENTITY_RMAIL_TAKE=1 it sets every user ID to 65533 (no one's), any
// other way it drops back to the user who started it, and then runs the
// recording stand-in with its arguments, which records and reads as
// process_harness.h says. The identity taken is fixed here, never chosen
// by the caller, so the copy lends no one more than uid 65533 for as long
// as the test keeps it.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr uid_t no_ones_user = 65533;

}  // namespace

int main(int, char** argv) {
  const char* take = std::getenv("IDENTITY_RMAIL_TAKE");
  const uid_t user = take != nullptr && std::strcmp(take, "1") == 0 ? no_ones_user : ::getuid();
  if (::setresuid(user, user, user) != 0) return 94;
  static char recorder[] = DOVRIN_TEST_RECORDING_RMAIL;
  argv[0] = recorder;
  ::execv(recorder, argv);
  return 95;
}
