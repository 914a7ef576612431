/* The mailer for the process benchmarks: takes its whole standard input and
 * ends, doing nothing with it, so that what is timed is the hand-off and not
 * any delivery. Plain C with libc alone, so its own start costs little. */
#include <unistd.h>

int main(void) {
  static char buffer[65536];
  for (;;) {
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) return 1;
  }
}
