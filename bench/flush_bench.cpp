// Rates of the two flush loops against the in-process fake backend on loopback.
//
// 1. Evaluation events: producer threads (standing in for the HTTP workers) queue events at a fixed
//    total rate with the default queue capacity, batch size and period; the loop pushes them. Prints
//    offered, accepted, dropped and delivered events per second.
// 2. Sticky assignments: producer threads queue new rows (distinct users) at a fixed total rate with
//    the default queue capacity and batch size and a 1 s pause; prints offered, dropped and
//    delivered rows per second.
//
// 3. The cost of one accepted offer to the evaluation-event queue with PRODUCERS threads offering at
//    once as fast as they can (a consumer thread draining in batches; the queues are sized to accept
//    every event), against one bounded queue under one lock; then the same with each event encoded
//    from a request's values as the endpoints record it; then the cost of one row offered to the
//    assignment queue, the consumer taking rows one at a time as the flush loop does, against the
//    same rows through one bounded queue under one lock.
// 4. The flush's cost per event of writing requests of 500 events, against building the backend's
//    messages and encoding them with the codec.
// 5. Draining a backlog of sticky assignments: BACKLOG rows (distinct users) queued at once, the loop
//    without pause, until the backend holds them all; with the loop's batches in flight together
//    against one batch at a time, alternately, RUNS times each. Prints each time and the ratio of the
//    medians (serial time / concurrent time).
//
// Settings through the environment: DURATION (seconds per run, default 5), EVENT_RATE (default
// 100000), ROW_RATE (default 50000), PRODUCERS (default 4), BACKLOG (default 200000), RUNS (default
// 3).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "config/edge_config.hpp"
#include "grpc_client/evaluation_flush.hpp"
#include "grpc_client/flush.hpp"
#include "logging/logging.hpp"
#include "proto/codec.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "state/assignments.hpp"
#include "test_doubles/fake_backend.hpp"

namespace {

using namespace quennet;
using Clock = std::chrono::steady_clock;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

struct Edge {
  explicit Edge(const config::EdgeConfig& config) {
    state::AppStateOptions options;
    options.open_backend_client = [this](const config::EdgeConfig&) {
      return state::BackendClientOpening{backend.connect(), {}};
    };
    options.blocking_executor = runtime.blocking_executor();
    auto built = state::build_app_state(config, "bench-node", std::move(options));
    if (built.error) {
      std::fprintf(stderr, "state: %s\n", built.error->c_str());
      std::exit(1);
    }
    state = std::move(built.state);
    receiver = std::move(built.evaluation_receiver);
  }

  testing::FakeBackend backend;
  runtime::MainRuntime runtime{2, 1};
  std::shared_ptr<state::AppState> state;
  state::EvaluationEventReceiver receiver;
};

config::EdgeConfig base_config() {
  config::EdgeConfig config;
  config.backend_grpc = "http://127.0.0.1:1";
  config.http_addr = "127.0.0.1:0";
  config.client_id = "6f1c2b7e-3d4a-4f5b-8c9d-0e1f2a3b4c5d";
  config.client_secret = "bench-secret";
  return config;
}

// Runs `produce(thread, sequence)` on `producers` threads, paced to `rate` calls per second in total,
// for `duration`; returns the calls made.
template <class Produce>
std::uint64_t paced(std::uint64_t producers, std::uint64_t rate, std::chrono::seconds duration, Produce produce) {
  std::atomic<std::uint64_t> made{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const double per_thread = static_cast<double>(rate) / static_cast<double>(producers);
  for (std::uint64_t t = 0; t < producers; ++t) {
    threads.emplace_back([&, t] {
      std::uint64_t sequence = 0;
      for (;;) {
        const auto now = Clock::now();
        if (now - start >= duration) break;
        const double due = std::chrono::duration<double>(now - start).count() * per_thread;
        while (static_cast<double>(sequence) < due) produce(t, sequence++);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      made += sequence;
    });
  }
  for (auto& thread : threads) thread.join();
  return made.load();
}

state::QueuedEvaluationEvent sample_event(std::uint64_t thread, std::uint64_t sequence,
                                          const boost::json::object& attributes) {
  state::QueuedEvaluationEvent event;
  event.feature_key = "flag-" + std::to_string(sequence % 50);
  event.environment_id = "env-1";
  event.context.targeting_key = "user-" + std::to_string(thread) + "-" + std::to_string(sequence);
  event.context.environment_id = "env-1";
  event.context.attributes = attributes;
  event.user_context = event.context.targeting_key;
  event.variant = "blue";
  event.variant_value = boost::json::value("blue");
  event.evaluated_at = std::chrono::system_clock::now();
  event.evaluation_result = true;
  return event;
}

void bench_events(std::chrono::seconds duration, std::uint64_t rate, std::uint64_t producers) {
  config::EdgeConfig config = base_config();  // default capacity 10000, batch 500, period 30 s
  Edge edge(config);
  std::atomic<std::uint64_t> delivered{0};
  edge.backend.push_evaluation_events.answer_with([&](const auto& request) {
    delivered += request.message.events.size();
    corvel::PushEvaluationEventsResponse answer;
    answer.processed_count = static_cast<std::int32_t>(request.message.events.size());
    return rpc::CallResult<corvel::PushEvaluationEventsResponse>(
        rpc::Response<corvel::PushEvaluationEventsResponse>{answer, {}});
  });
  auto loop = boost::asio::co_spawn(edge.runtime.executor(),
                                    grpc_client::run_evaluation_flush_loop(edge.state, std::move(edge.receiver)),
                                    boost::asio::use_future);
  const auto attributes = boost::json::parse(R"({"country":"fr","plan":"pro","age":41})").as_object();
  std::atomic<std::uint64_t> dropped{0};
  const auto start = Clock::now();
  const std::uint64_t offered = paced(producers, rate, duration, [&](std::uint64_t thread, std::uint64_t sequence) {
    const state::QueuedEvaluationEvent event = sample_event(thread, sequence, attributes);
    if (edge.state->backend.evaluation_events->try_send(event) != runtime::SendResult::accepted) {
      ++dropped;
    }
  });
  const double produced_secs = std::chrono::duration<double>(Clock::now() - start).count();
  grpc_client::close_flush_queues(*edge.state);
  loop.wait();
  const double total_secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "evaluation events: offered %.0f/s for %.1f s, accepted %llu, dropped %llu, delivered %llu "
      "(%.0f/s over %.1f s including the final push)\n",
      static_cast<double>(offered) / produced_secs, produced_secs,
      static_cast<unsigned long long>(offered - dropped.load()), static_cast<unsigned long long>(dropped.load()),
      static_cast<unsigned long long>(delivered.load()), static_cast<double>(delivered.load()) / total_secs,
      total_secs);
}

void bench_assignments(std::chrono::seconds duration, std::uint64_t rate, std::uint64_t producers) {
  config::EdgeConfig config = base_config();  // default capacity 100000, batch 1000
  config.flush.assignment_flush_secs = 1;
  Edge edge(config);
  std::atomic<std::uint64_t> delivered{0};
  edge.backend.push_user_assignments.answer_with([&](const auto& request) {
    delivered += request.message.size();
    return rpc::CallResult<corvel::Ack>(rpc::Response<corvel::Ack>{});
  });
  auto loop = boost::asio::co_spawn(edge.runtime.executor(), grpc_client::run_assignment_flush_loop(edge.state),
                                    boost::asio::use_future);
  const auto start = Clock::now();
  const std::uint64_t offered = paced(producers, rate, duration, [&](std::uint64_t thread, std::uint64_t sequence) {
    state::push_assignment_row(
        *edge.state->stores.assignment_queue,
        state::AssignmentRow{"user-" + std::to_string(thread) + "-" + std::to_string(sequence),
                             "feature-" + std::to_string(sequence % 50), "env-1", std::string("blue"), true});
  });
  const double produced_secs = std::chrono::duration<double>(Clock::now() - start).count();
  grpc_client::close_flush_queues(*edge.state);
  loop.wait();
  const std::uint64_t refused =
      edge.state->stores.assignment_queue->dropped.load() + edge.state->counters.assignments_dropped.load();
  const double total_secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "sticky assignments: offered %.0f/s for %.1f s, dropped %llu, delivered %llu "
      "(%.0f/s over %.1f s including the final push)\n",
      static_cast<double>(offered) / produced_secs, produced_secs, static_cast<unsigned long long>(refused),
      static_cast<unsigned long long>(delivered.load()), static_cast<double>(delivered.load()) / total_secs,
      total_secs);
}

// Nanoseconds per offer with `producers` threads offering `per_thread` items each at once (made
// beforehand by `make(thread, sequence)`), while one thread drains them.
template <class Make, class Offer, class Drain>
double offer_cost(std::uint64_t producers, std::uint64_t per_thread, Make make, Offer offer, Drain drain) {
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    while (!done.load(std::memory_order_relaxed)) {
      if (drain() == 0) std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> busy_ns{0};
  for (std::uint64_t t = 0; t < producers; ++t) {
    threads.emplace_back([&, t] {
      std::vector<decltype(make(t, 0))> items;
      items.reserve(per_thread);
      for (std::uint64_t i = 0; i < per_thread; ++i) items.push_back(make(t, i));
      const auto start = Clock::now();
      for (auto& item : items) offer(std::move(item));
      busy_ns += static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    });
  }
  for (auto& thread : threads) thread.join();
  done = true;
  consumer.join();
  return static_cast<double>(busy_ns.load()) / static_cast<double>(producers * per_thread);
}

void bench_offer_cost(std::uint64_t producers) {
  constexpr std::uint64_t per_thread = 200'000;
  const auto attributes = boost::json::parse(R"({"country":"fr","plan":"pro","age":41})").as_object();
  const auto make_event = [&](std::uint64_t thread, std::uint64_t sequence) {
    return state::EncodedEvaluationEvent(state::view_of(sample_event(thread, sequence, attributes)));
  };
  {
    state::EvaluationEventQueue queue(producers * per_thread);
    std::vector<state::WeighedEvent> taken;
    const double ns = offer_cost(
        producers, per_thread, make_event,
        [&](state::EncodedEvaluationEvent&& event) {
          const std::uint64_t weight = state::estimated_event_bytes(event);
          (void)queue.try_push(std::move(event), weight);
        },
        [&] {
          taken.clear();
          queue.take(taken, 500, queue.max_bytes());
          return taken.size();
        });
    std::printf("offer to the evaluation-event queue (%llu threads, one shard each): %.0f ns per event\n",
                static_cast<unsigned long long>(producers), ns);
  }
  {
    runtime::BoundedQueue<state::EncodedEvaluationEvent> queue(producers * per_thread);
    const double ns = offer_cost(
        producers, per_thread, make_event,
        [&](state::EncodedEvaluationEvent&& event) { (void)queue.try_send(std::move(event)); },
        [&] { return queue.try_receive_batch(500).size(); });
    std::printf("offer to one bounded queue under one lock (%llu threads): %.0f ns per event\n",
                static_cast<unsigned long long>(producers), ns);
  }
}

void bench_row_offer_cost(std::uint64_t producers) {
  constexpr std::uint64_t per_thread = 200'000;
  const auto make_row = [](std::uint64_t thread, std::uint64_t sequence) {
    return state::AssignmentRow{"user-" + std::to_string(thread) + "-" + std::to_string(sequence),
                                "feature-" + std::to_string(sequence % 50), "env-1", std::string("blue"), true};
  };
  {
    state::AssignmentQueue queue(producers * per_thread);
    const double ns = offer_cost(
        producers, per_thread, make_row,
        [&](state::AssignmentRow&& row) { state::push_assignment_row(queue, std::move(row)); },
        [&] {
          // As the flush loop takes a batch: row by row.
          std::size_t batch = 0;
          while (batch < 1000 && state::pop_assignment_row(queue)) ++batch;
          return batch;
        });
    std::printf("offer to the assignment queue (%llu threads): %.0f ns per row\n",
                static_cast<unsigned long long>(producers), ns);
  }
  {
    runtime::BoundedQueue<state::StampedAssignmentRow> queue(producers * per_thread);
    const double ns = offer_cost(
        producers, per_thread, make_row,
        [&](state::AssignmentRow&& row) { (void)queue.try_send(state::StampedAssignmentRow{0, std::move(row)}); },
        [&] { return queue.try_receive_batch(1000).size(); });
    std::printf("offer of a row to one bounded queue under one lock (%llu threads): %.0f ns per row\n",
                static_cast<unsigned long long>(producers), ns);
  }
}

// Nanoseconds per event with `producers` threads each recording `per_thread` evaluations of one
// request's values (the view the endpoints fill) at once, a consumer draining in batches of 500.
void bench_record_cost(std::uint64_t producers) {
  constexpr std::uint64_t per_thread = 200'000;
  state::EvaluationEventQueue queue(producers * per_thread);
  const auto attributes = boost::json::parse(R"({"country":"fr","plan":"pro","age":41})").as_object();
  const boost::json::value variant_value = boost::json::parse(R"({"color":"blue","size":1})");
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    std::vector<state::WeighedEvent> taken;
    while (!done.load(std::memory_order_relaxed)) {
      taken.clear();
      if (queue.take(taken, SIZE_MAX, queue.max_bytes()) == 0) std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> busy_ns{0};
  for (std::uint64_t t = 0; t < producers; ++t) {
    threads.emplace_back([&, t] {
      const std::string targeting_key = "user-" + std::to_string(t);
      const auto start = Clock::now();
      for (std::uint64_t i = 0; i < per_thread; ++i) {
        state::EvaluationEventView event;
        event.feature_key = "flag-01";
        event.environment_id = "production";
        event.targeting_key = targeting_key;
        event.attributes = &attributes;
        event.user_context = targeting_key;
        event.variant = "a";
        event.variant_value = &variant_value;
        event.evaluated_at = std::chrono::system_clock::now();
        event.evaluation_result = true;
        (void)queue.try_send(event);
      }
      busy_ns += static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    });
  }
  for (auto& thread : threads) thread.join();
  done = true;
  consumer.join();
  std::printf("recording an evaluation (encode and offer, %llu threads): %.0f ns per event\n",
              static_cast<unsigned long long>(producers),
              static_cast<double>(busy_ns.load()) / static_cast<double>(producers * per_thread));

  // The encoding alone, on one thread.
  state::EvaluationEventView event;
  event.feature_key = "flag-01";
  event.environment_id = "production";
  event.targeting_key = "user-4711";
  event.attributes = &attributes;
  event.user_context = "user-4711";
  event.variant = "a";
  event.variant_value = &variant_value;
  event.evaluated_at = std::chrono::system_clock::now();
  event.evaluation_result = true;
  std::size_t sink = 0;
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < per_thread; ++i) sink += state::EncodedEvaluationEvent(event).size();
  std::printf("encoding an evaluation (one thread): %.0f ns per event (%zu bytes)\n",
              std::chrono::duration<double, std::nano>(Clock::now() - start).count() / per_thread, sink / per_thread);
}

// Nanoseconds per event of writing requests of 500 events: straight from the queued events, and the
// reference way through the backend's messages and the codec.
void bench_request_writing() {
  constexpr std::size_t batch = 500;
  constexpr int rounds = 400;
  const auto attributes = boost::json::parse(R"({"country":"fr","plan":"pro","age":41})").as_object();
  std::vector<state::QueuedEvaluationEvent> events;
  std::vector<state::WeighedEvent> queued;
  for (std::size_t i = 0; i < batch; ++i) {
    events.push_back(sample_event(0, i, attributes));
    state::EncodedEvaluationEvent encoded(state::view_of(events.back()));
    const auto bytes = state::estimated_event_bytes(encoded);
    queued.push_back({std::move(encoded), bytes});
  }
  const std::string client_id = "6f1c2b7e-3d4a-4f5b-8c9d-0e1f2a3b4c5d";
  const std::string client_secret = "bench-secret";
  std::size_t sink = 0;
  auto start = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    const std::string credentials = state::encoded_event_credentials(client_id, client_secret);
    sink += grpc_client::encode_evaluation_events_request(queued, credentials).size();
  }
  const double direct = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (rounds * batch);
  start = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    corvel::PushEvaluationEventsRequest request;
    request.events.reserve(batch);
    for (const auto& event : events)
      request.events.push_back(grpc_client::to_backend_event(event, client_id, client_secret));
    std::string bytes;
    corvel::encode(request, bytes);
    sink += bytes.size();
  }
  const double reference = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (rounds * batch);
  std::printf(
      "writing requests of %zu events: %.0f ns per event from the queued events, %.0f ns through messages "
      "and the codec (%zu bytes)\n",
      batch, direct, reference, sink);
}

// Seconds from the loop's start until the backend has received all `rows` queued rows.
double drain_backlog(std::uint64_t rows, std::size_t batches_in_flight) {
  config::EdgeConfig config = base_config();  // batch 1000
  config.flush.assignment_flush_secs = 0;
  config.flush.assignment_queue_capacity = rows;
  Edge edge(config);
  std::atomic<std::uint64_t> delivered{0};
  edge.backend.push_user_assignments.keep_requests(false);
  edge.backend.push_user_assignments.answer_with([&](const auto& request) {
    delivered += request.message.size();
    return rpc::CallResult<corvel::Ack>(rpc::Response<corvel::Ack>{});
  });
  auto& queue = *edge.state->stores.assignment_queue;
  for (std::uint64_t i = 0; i < rows; ++i) {
    state::push_assignment_row(queue, state::AssignmentRow{"user-" + std::to_string(i), "feature-" + std::to_string(i % 50),
                                                           "env-1", std::string("blue"), true});
  }
  grpc_client::FlushOptions options;
  options.assignment_batches_in_flight = batches_in_flight;
  const auto start = Clock::now();
  auto loop = boost::asio::co_spawn(edge.runtime.executor(), grpc_client::run_assignment_flush_loop(edge.state, options),
                                    boost::asio::use_future);
  while (delivered.load() < rows) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  grpc_client::close_flush_queues(*edge.state);
  loop.wait();
  return seconds;
}

void bench_backlog_drain(std::uint64_t rows, std::uint64_t runs) {
  const std::size_t concurrent = grpc_client::FlushOptions{}.assignment_batches_in_flight;
  std::vector<double> together;
  std::vector<double> serial;
  for (std::uint64_t run = 0; run < runs; ++run) {
    together.push_back(drain_backlog(rows, concurrent));
    serial.push_back(drain_backlog(rows, 1));
    std::printf("backlog of %llu rows: %.3f s with %zu batches in flight, %.3f s one at a time\n",
                static_cast<unsigned long long>(rows), together.back(), concurrent, serial.back());
  }
  std::sort(together.begin(), together.end());
  std::sort(serial.begin(), serial.end());
  std::printf("backlog drain: one batch at a time takes %.2f times as long (medians)\n",
              serial[serial.size() / 2] / together[together.size() / 2]);
}

}  // namespace

int main() {
  const std::chrono::seconds duration(setting("DURATION", 5));
  const std::uint64_t producers = std::max<std::uint64_t>(setting("PRODUCERS", 4), 1);
  quennet::logging::get("quennet::grpc_client::flush")
      ->set_level(std::getenv("VERBOSE") ? spdlog::level::info : spdlog::level::warn);
  bench_events(duration, setting("EVENT_RATE", 100'000), producers);
  bench_assignments(duration, setting("ROW_RATE", 50'000), producers);
  bench_offer_cost(producers);
  bench_record_cost(producers);
  bench_row_offer_cost(producers);
  bench_request_writing();
  bench_backlog_drain(std::max<std::uint64_t>(setting("BACKLOG", 200'000), 1),
                      std::max<std::uint64_t>(setting("RUNS", 3), 1));
  return 0;
}
