// Reads under the caches' read-mostly lock against std::shared_mutex, by 1 to 8 threads of one
// process reading the same lock, with and without a write now and then.

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include <benchmark/benchmark.h>

#include "runtime/read_mostly_mutex.hpp"

namespace {

using quennet::runtime::ReadMostlyMutex;

template <class Mutex>
struct Guarded {
  Mutex mutex;
  std::uint64_t value = 0;
};

template <class Mutex>
Guarded<Mutex>& guarded() {
  static Guarded<Mutex> shared;
  return shared;
}

template <class Mutex>
void reads(benchmark::State& state) {
  Guarded<Mutex>& data = guarded<Mutex>();
  std::uint64_t seen = 0;
  for (auto _ : state) {
    std::shared_lock lock(data.mutex);
    seen += data.value;
  }
  benchmark::DoNotOptimize(seen);
}

// Thread 0 writes once per 1024 of its iterations; the others only read.
template <class Mutex>
void reads_with_writes(benchmark::State& state) {
  Guarded<Mutex>& data = guarded<Mutex>();
  std::uint64_t seen = 0;
  std::uint64_t round = 0;
  for (auto _ : state) {
    if (state.thread_index() == 0 && (++round & 1023) == 0) {
      std::unique_lock lock(data.mutex);
      ++data.value;
    } else {
      std::shared_lock lock(data.mutex);
      seen += data.value;
    }
  }
  benchmark::DoNotOptimize(seen);
}

BENCHMARK_TEMPLATE(reads, std::shared_mutex)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(reads, ReadMostlyMutex)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(reads_with_writes, std::shared_mutex)->ThreadRange(2, 8)->UseRealTime();
BENCHMARK_TEMPLATE(reads_with_writes, ReadMostlyMutex)->ThreadRange(2, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
