// The pause as the installed program takes it: real sleeps, resumed after
// signals so the full time always passes, and the idle two seconds on a thread of
// its own.
#include "platform/pause.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <cstddef>

namespace dovrin::platform {

void sleep_milliseconds(unsigned milliseconds) {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(milliseconds / 1000);
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

namespace {

struct idle_work {
  void (*work)(void*);
  void* context;
};

void* run_idle_thread(void* argument) {
  auto* job = static_cast<idle_work*>(argument);
  // The lowest class for this thread alone: an unprivileged thread may
  // enter it but not leave it, so the main thread, and every mailer it
  // starts, never goes there.
  sched_param parameters{};
#if defined(DOVRIN_HAVE_SCHED_IDLE)
  parameters.sched_priority = 0;
  ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &parameters);
#else
  // Without an idle class, the lowest priority the ordinary policy gives a
  // thread; where it has a single level, that is the ordinary one.
  parameters.sched_priority = ::sched_get_priority_min(SCHED_OTHER);
  ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &parameters);
#endif
  job->work(job->context);
  return nullptr;
}

}  // namespace

void run_at_idle_priority(void (*work)(void*), void* context) {
  idle_work job{work, context};
  pthread_attr_t attributes;
  bool started = false;
  pthread_t thread;
  if (::pthread_attr_init(&attributes) == 0) {
    // A small stack: the thread only sleeps, and under a tight address-space
    // limit the default 8 MiB reservation is what would fail.
    ::pthread_attr_setstacksize(&attributes, std::size_t{64} * 1024);
    // The thread starts with every signal blocked, so an end request is
    // always taken by the main thread, the one whose state it judges.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    started = ::pthread_create(&thread, &attributes, run_idle_thread, &job) == 0;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::pthread_attr_destroy(&attributes);
  }
  if (started) {
    ::pthread_join(thread, nullptr);
  } else {
    work(context);  // the pause still happens, at ordinary priority
  }
}

}  // namespace dovrin::platform
