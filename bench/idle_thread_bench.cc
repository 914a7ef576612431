// What the idle part of the pause costs the installed program per record.
// dovrin_nopause runs that half on the caller, so the process benchmark
// does not see it; here it is run_at_idle_priority exactly as linked into
// dovrin (a thread made with a 64 KiB stack, put in the idle class, joined).
//
// Beside it: the same hand-off with a plain thread (what the idle class
// adds), the direct call the test build makes, and the same short sleeps
// taken on the caller (what waking in the idle class adds). The sleeps are
// 1 ms, not the pause's 500 ms, so a run takes seconds; the hand-off and the
// wake-ups cost the same whatever the length of the sleep. Times are wall
// clock: the work is done on another thread than the one that is timed.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include "platform/pause.h"

namespace {

void no_work(void*) {}

// The shape of the pause's idle half, with sleeps short enough to repeat:
// four sleeps, each ended by a wake-up in whichever class the thread is in.
void four_short_sleeps(void*) {
  for (int i = 0; i < 4; ++i) dovrin::platform::sleep_milliseconds(1);
}

void bm_idle_thread(benchmark::State& state, void (*work)(void*)) {
  for (auto _ : state) dovrin::platform::run_at_idle_priority(work, nullptr);
}
BENCHMARK_CAPTURE(bm_idle_thread, empty_work, no_work)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bm_idle_thread, four_1ms_sleeps, four_short_sleeps)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void* run_job(void* argument) {
  benchmark::DoNotOptimize(argument);
  return nullptr;
}

// The least a hand-off to another thread costs: made with the same stack
// size, joined, no change of class.
void floor_plain_thread(benchmark::State& state) {
  for (auto _ : state) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, run_job, nullptr) != 0) {
      pthread_attr_destroy(&attributes);
      state.SkipWithError("pthread_create failed");
      break;
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
  }
}
BENCHMARK(floor_plain_thread)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What the test build's pause does instead of the thread.
void floor_direct_call(benchmark::State& state) {
  void (*volatile work)(void*) = no_work;
  for (auto _ : state) work(nullptr);
}
BENCHMARK(floor_direct_call)->UseRealTime()->Unit(benchmark::kMicrosecond);

void floor_caller_sleeps(benchmark::State& state) {
  for (auto _ : state) four_short_sleeps(nullptr);
}
BENCHMARK(floor_caller_sleeps)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
