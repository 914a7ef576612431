/* The mailer for the process benchmarks: takes its whole standard input and
 * ends, doing nothing with it, so that what is timed is the hand-off and not
 * any delivery. Plain C with libc alone, so its own start costs little.
 * STAND_IN_LINGER_MS=N makes it wait N ms after its input ends before it
 * exits, as a mailer writing its own queue does: its record is then held by
 * dovrin until it ends. */
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(void) {
  static char buffer[65536];
  for (;;) {
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n < 0) return 1;
    if (n == 0) break;
  }
  const char* linger = getenv("STAND_IN_LINGER_MS");
  if (linger != NULL) {
    long ms = strtol(linger, NULL, 10);
    struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&wait, NULL);
  }
  return 0;
}
