// The local snapshot of 10,000 flags: one guarded write (build, encode, seal, write, fsync,
// rename), and a restart's restore from reading the file to the first answered evaluation.
// Real time is the measure; the CPU column is the whole process's, every thread included. Built
// with the program's own allocator (jemalloc) when it is installed.

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "evaluator/evaluate.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "handlers/flag_conversion.hpp"
#include "logging/logging.hpp"
#include "runtime/runtime.hpp"
#include "snapshot_file/atomic_write.hpp"
#include "snapshot_file/local_restore.hpp"
#include "snapshot_file/local_snapshot.hpp"
#include "state/app_state.hpp"

namespace quennet::snapshot_file {
namespace {

constexpr int flag_count = 10'000;

// A flag as a backend serves it: two stages, a targeted criterion and a weighted split.
corvel::FeatureFull flag(int index) {
  corvel::FeatureFull feature;
  feature.id = "0b1e2d3c-4a5b-4c6d-8e7f-" + std::to_string(100000000000 + index);
  feature.key = "flag-" + std::to_string(index);
  feature.description = "Benchmark flag number " + std::to_string(index);
  feature.feature_type = "Multivariate";
  feature.team_id = "team-a";
  feature.created_at = "2025-01-01T00:00:00Z";
  feature.kill_switch_enabled = true;
  feature.active = true;
  for (const char* environment : {"production", "staging"}) {
    corvel::FeatureStageFull stage;
    stage.id = feature.id + "-" + environment;
    stage.environment_id = environment;
    stage.enabled = true;
    corvel::StageCriterionFull targeted;
    targeted.priority = 1;
    targeted.variant_selection_mode = "SPECIFIC_VARIANT";
    targeted.selected_variant_control = "on";
    corvel::RuleGroup group;
    group.logic_operator = "AND";
    group.conditions.push_back({"c1", "country", "in", R"(["NL","BE","DE"])", 0});
    group.conditions.push_back({"c2", "plan", "equals", R"("enterprise")", 1});
    targeted.rule_groups.push_back(group);
    corvel::StageCriterionFull split;
    split.priority = 2;
    split.variant_selection_mode = "WEIGHTED";
    split.variant_allocations = {{"on", 30}, {"off", 70}};
    stage.criterias = {targeted, split};
    feature.stages.push_back(stage);
  }
  feature.variants = {{"on", R"({"color":"blue","size":3})"}, {"off", R"({"color":"grey","size":1})"}};
  return feature;
}

struct Bench {
  Bench() {
    (void)logging::init_from_text("root: {level: off}\n", "bench.yaml");
    directory = std::filesystem::temp_directory_path() / ("quennet-snapshot-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
  }
  ~Bench() { std::filesystem::remove_all(directory); }

  std::shared_ptr<state::AppState> build() {
    config::EdgeConfig config;
    config.backend_grpc = "http://127.0.0.1:1";
    config.client_id = "edge-client";
    config.client_secret = "edge-secret";
    config.snapshot.dir = directory.string();
    state::AppStateOptions options;
    options.open_backend_client = [](const config::EdgeConfig&) {
      return state::BackendClientOpening{std::make_shared<const rpc::FeatureEvaluationClient>(nullptr), {}};
    };
    options.flag_definition_builder = &handlers::build_flag_definition;
    options.blocking_executor = runtime.blocking_executor();
    return state::build_app_state(config, "bench-node", std::move(options)).state;
  }

  // A state serving 10,000 flags live from its stream.
  std::shared_ptr<state::AppState> live_state() {
    auto state = build();
    state::check_reported_team(*state->stores.team_binding, "team-a", false);
    state->signals.status->modify([](state::EdgeStatus& status) {
      status.synced_at = std::chrono::system_clock::now();
      status.config_source = state::ConfigSource::stream;
    });
    state->signals.stream_connected = true;
    for (int index = 0; index < flag_count; ++index) {
      state->stores.feature_cache->cache_feature(std::make_shared<const corvel::FeatureFull>(flag(index)));
    }
    return state;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    runtime.run([&]() -> boost::asio::awaitable<int> {
      result.emplace(co_await std::move(task));
      co_return 0;
    });
    return std::move(*result);
  }

  runtime::MainRuntime runtime{2, 2};
  std::filesystem::path directory;
};

void BM_LocalSnapshotWrite10kFlags(benchmark::State& bench_state) {
  Bench bench;
  auto state = bench.live_state();
  for (auto _ : bench_state) {
    state->signals.store_changed.mark();
    if (bench.run(write_local_snapshot_now(state)) != SnapshotWriteOutcome::Written) {
      bench_state.SkipWithError("the write failed");
      break;
    }
  }
  bench_state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(*state->stores.snapshot_path));
}
BENCHMARK(BM_LocalSnapshotWrite10kFlags)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(20);

// The parts of the write: the document and its seal (CPU), then the atomic file write (I/O, fsync).
void BM_LocalSnapshotSeal10kFlags(benchmark::State& bench_state) {
  Bench bench;
  auto state = bench.live_state();
  const state::LocalKey key =
      state::derive_local_snapshot_key(state->settings.client_id, state->settings.client_secret);
  for (auto _ : bench_state) {
    std::string bytes = sign_local_snapshot(collect_local_snapshot(std::nullopt, *state), key);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_LocalSnapshotSeal10kFlags)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(20);

void BM_LocalSnapshotFileWrite10kFlags(benchmark::State& bench_state) {
  Bench bench;
  auto state = bench.live_state();
  const state::LocalKey key =
      state::derive_local_snapshot_key(state->settings.client_id, state->settings.client_secret);
  const std::string bytes = sign_local_snapshot(collect_local_snapshot(std::nullopt, *state), key);
  for (auto _ : bench_state) {
    if (write_file_atomically(*state->stores.snapshot_path, bytes)) {
      bench_state.SkipWithError("the write failed");
      break;
    }
  }
}
BENCHMARK(BM_LocalSnapshotFileWrite10kFlags)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(20);

void BM_LocalSnapshotRestoreToFirstAnswer10kFlags(benchmark::State& bench_state) {
  Bench bench;
  {
    auto writer = bench.live_state();
    writer->signals.store_changed.mark();
    bench.run(write_local_snapshot_now(writer));
  }
  const boost::json::object attributes{{"country", "NL"}, {"plan", "enterprise"}};
  for (auto _ : bench_state) {
    bench_state.PauseTiming();
    auto state = bench.build();
    bench_state.ResumeTiming();
    if (!bench.run(restore_local_snapshot(state, bench.directory.string(), 10'000))) {
      bench_state.SkipWithError("the restore failed");
      break;
    }
    auto definition = state->stores.feature_cache->get_cached_feature("flag-9999", "team-a");
    const evaluator::EvaluationInput input{"flag-9999", "user-1", "production", &attributes};
    auto result = evaluator::evaluate_flag(input, *definition);
    benchmark::DoNotOptimize(result);
    bench_state.PauseTiming();
    state.reset();  // the teardown of 10,000 flags is no part of the restore
    // Nor is the rest of it that glibc defers (when jemalloc is missing): it sorts the freed blocks
    // at the next large allocation, inside the next restore (~20 % of its CPU there). A restarted
    // edge starts with a fresh heap; returning the memory now gives the next restore one.
    malloc_trim(0);
    bench_state.ResumeTiming();
  }
}
BENCHMARK(BM_LocalSnapshotRestoreToFirstAnswer10kFlags)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(10);

}  // namespace
}  // namespace quennet::snapshot_file
