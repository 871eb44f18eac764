// quennet_relay_load RELAY_TARGET BACKEND_TARGET DATA_FILE RELAY_PID: many child edges on one relay.
// Driven by bench/relay-load, which starts the example backend and the relay edge; see there.
//
// Opens CHILDREN StreamUpdates calls to the relay (each on a TCP connection of its own, as separate
// child edges would have), CONNECT_RATE per second, each with the subscription of a child edge and
// the credentials of client i+1 of DATA_FILE (client 0 is the relay's own), reads each child's
// snapshot up to its completion marker, then leaves them waiting. One more stream, the probe,
// subscribes to the backend itself with the relay's own client: it receives each change at the
// moment the relay does.
//
// The first IDLE children open their streams and never read from them: the relay must not hold
// their snapshots. The relay's resident memory is sampled while the children connect, for the peak
// of the connection storm (CONNECT_RATE high: all at once, as after a relay restart), and the time
// until every reading child has its snapshot is taken.
//
// Then UPSERTS rounds of a single change and BURSTS rounds of BURST changes at once: each round
// changes the value of the first flags of DATA_FILE (the backend follows the file and sends an
// upsert of each), and takes for every reading child the time from the probe's receipt of the whole
// round (the relay's receipt) to the child's receipt of it. Prints per round and per kind of round
// the children that received it, p50/p99/max delay and the CPU time that the relay and this process
// spent; for the bursts the messages per second to the children and per second of relay CPU; and
// the relay's resident memory (VmRSS and VmHWM of /proc/RELAY_PID/status) at rest before the
// children, at the storm's peak, with the children connected, and after the rounds.
//
// Settings through the environment: CHILDREN (default 1000), IDLE (of them never reading, default
// 0), CONNECT_RATE (children per second, default 200), UPSERTS (default 5), BURSTS (default 3),
// BURST (default 50), ROUND_WAIT_SECS (how long a round waits for stragglers, default 5), PROCS
// (processes the children are spread over, default 4).
//
// Each child costs the children's processes what grpc++ spends to receive its messages and a look at each one's
// action; only upserts are decoded. A child counts the items of its snapshot, and one whose count is
// not the team's flags fails the run.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <absl/synchronization/mutex.h>
#include <boost/json.hpp>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include "proto/codec.hpp"
#include "proto/messages.hpp"
#include "proto/wire.hpp"

namespace {

using namespace quennet;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The rounds one run can take.
constexpr std::size_t max_rounds = 64;

// One subscriber: a child of the relay, or the probe on the backend. The children's live in memory
// shared with the processes that run them, so it holds atomics and fixed arrays only.
struct Subscriber {
  enum Phase { connecting, ready, over, idle };
  std::atomic<int> phase{connecting};
  std::atomic<std::int64_t> received_ns[max_rounds + 1]{};    // by round, from 1; 0: burst not complete
  std::atomic<std::size_t> received_count[max_rounds + 1]{};  // upserts of the burst received, by round
  std::size_t rounds = 0;
  std::atomic<std::int64_t> server_time_ms{0};  // of the last upsert seen (the probe's is used)
  std::atomic<std::size_t> snapshot_items{0};
  std::atomic<bool> ending{false};
  std::atomic<bool> ended_written{false};
  char ended[120] = {};  // how the stream ended, once `ended_written`

  void end(const std::string& why) {
    if (!ending.exchange(true)) {
      std::snprintf(ended, sizeof ended, "%s", why.c_str());
      ended_written = true;
    }
    phase = over;
  }

  std::string why() const { return ended_written ? std::string(ended) : std::string(); }
};

// Zeroed memory that forked processes share, with `count` values made in it.
template <class T>
T* shared_values(std::size_t count) {
  void* memory = ::mmap(nullptr, sizeof(T) * std::max<std::size_t>(count, 1), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    std::perror("mmap");
    std::exit(2);
  }
  T* values = static_cast<T*>(memory);
  for (std::size_t i = 0; i < count; ++i) new (values + i) T();
  return values;
}

// The round that an upsert of a burst flag carries: the value of its first variant less the value
// the first flag had when the run began.
std::optional<std::size_t> round_of(const corvel::FeatureUpdate& update, const std::set<std::string>& burst_keys,
                                    std::uint64_t base) {
  if (update.action != static_cast<std::int32_t>(corvel::FeatureUpdateAction::UPSERT)) return std::nullopt;
  if (!update.feature || !burst_keys.contains(update.feature->key) || update.feature->variants.empty()) {
    return std::nullopt;
  }
  const std::string& value = update.feature->variants.front().value;
  char* end = nullptr;
  const auto round = std::strtoull(value.c_str(), &end, 10);
  if (end == value.c_str() || round <= base) return std::nullopt;
  return static_cast<std::size_t>(round - base);
}

// The sizes of the rounds, by round from 1: how many upserts make a round complete.
using RoundSizes = std::vector<std::size_t>;

// Completion queues, each drained by a thread of its own. The children's calls complete there
// rather than on grpc++'s few callback threads, which drain one shared queue under one lock (and
// scan every outstanding operation of the process at each completion in a build with grpc-core's
// debug checks): those would make this process, not the relay, what the storm measures.
class QueueThreads {
 public:
  // Something a completion is handed to.
  class Operation {
   public:
    virtual void complete(bool ok) = 0;

   protected:
    ~Operation() = default;
  };

  explicit QueueThreads(std::size_t count) {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
      queues_.push_back(std::make_unique<grpc::CompletionQueue>());
    }
    for (auto& queue : queues_) {
      threads_.emplace_back([queue = queue.get()] {
        void* tag = nullptr;
        bool ok = false;
        while (queue->Next(&tag, &ok)) static_cast<Operation*>(tag)->complete(ok);
      });
    }
  }

  // Never destroyed: the process ends with its calls, whatever state they are in.
  ~QueueThreads() = delete;

  grpc::CompletionQueue* queue(std::size_t index) const { return queues_[index % queues_.size()].get(); }

 private:
  std::vector<std::unique_ptr<grpc::CompletionQueue>> queues_;
  std::vector<std::thread> threads_;
};

// One StreamUpdates call through grpc++'s generic async API on a connection of its own. The tool
// spends per message only what grpc++ spends to receive it and a look at its action: the snapshot's
// items are counted, not decoded, so that a thousand children in one process measure the relay
// rather than this process. Only upserts, a few per round, are decoded whole. A child that is not
// `reading` opens its stream and then never takes anything from it.
// Every completion of one stream comes on its queue's one thread, one at a time.
class RawStream final {
 public:
  RawStream(Subscriber* self, const std::string& target, const corvel::SubscribeRequest& subscription,
            std::shared_ptr<const std::set<std::string>> burst_keys, std::uint64_t base,
            std::shared_ptr<const RoundSizes> round_sizes, bool reading, grpc::CompletionQueue* queue)
      : self_(self),
        burst_keys_(std::move(burst_keys)),
        base_(base),
        round_sizes_(std::move(round_sizes)),
        reading_(reading),
        queue_(queue) {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    arguments.SetMaxReceiveMessageSize(-1);
    channel_ = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
    std::string bytes;
    corvel::encode(corvel::StreamRequest{subscription}, bytes);
    grpc::Slice slice(bytes);
    request_ = grpc::ByteBuffer(&slice, 1);
  }

  void start() {
    call_ = stub_->PrepareCall(&context_, "/corvel.FeatureEvaluation/StreamUpdates", queue_);
    outstanding_ = 1;
    call_->StartCall(&started_);
  }

  // Any thread; done() follows.
  void cancel() { context_.TryCancel(); }

  bool done() const { return done_; }

 private:
  // A completion of one kind of operation of this stream.
  class Step final : public QueueThreads::Operation {
   public:
    Step(RawStream* stream, void (RawStream::*next)(bool)) : stream_(stream), next_(next) {}
    void complete(bool ok) override {
      --stream_->outstanding_;
      (stream_->*next_)(ok);
      if (stream_->finished_ && stream_->outstanding_ == 0) stream_->done_ = true;
    }

   private:
    RawStream* stream_;
    void (RawStream::*next_)(bool);
  };

  void on_started(bool ok) {
    if (!ok) {
      finish();
      return;
    }
    // The request side stays open, as a child's does.
    ++outstanding_;
    call_->Write(request_, &written_);
    if (reading_) {
      read();
    } else {
      ++outstanding_;
      call_->ReadInitialMetadata(&metadata_read_);
    }
  }

  void on_written(bool) {}

  void on_metadata_read(bool ok) {
    if (ok) self_->phase = Subscriber::idle;
    finish();  // never reads: the status comes when the call ends
  }

  void read() {
    ++outstanding_;
    call_->Read(&answer_, &read_);
  }

  void on_read(bool ok) {
    if (!ok) {
      finish();  // the status tells how it ended
      return;
    }
    const std::int64_t now = steady_ns();
    const std::string_view bytes = contiguous(answer_);
    const std::int32_t action = action_of(bytes);
    if (action == static_cast<std::int32_t>(corvel::FeatureUpdateAction::SNAPSHOT_ITEM)) {
      ++self_->snapshot_items;
    } else if (action == static_cast<std::int32_t>(corvel::FeatureUpdateAction::SNAPSHOT_COMPLETE)) {
      self_->phase = Subscriber::ready;
    } else if (action == static_cast<std::int32_t>(corvel::FeatureUpdateAction::UPSERT)) {
      auto update = corvel::decode<corvel::FeatureUpdate>(bytes);
      if (!update) {
        self_->end("an upsert that does not decode: " + update.error().text());
        stop_reading();
        return;
      }
      if (auto round = round_of(*update, *burst_keys_, base_); round && *round >= 1 && *round <= self_->rounds) {
        if (self_->received_count[*round].fetch_add(1) + 1 == (*round_sizes_)[*round]) {
          self_->server_time_ms = update->server_time_unix_ms;
          self_->received_ns[*round] = now;
        }
      }
    } else if (action == static_cast<std::int32_t>(corvel::FeatureUpdateAction::ERROR_MARKER)) {
      auto update = corvel::decode<corvel::FeatureUpdate>(bytes);
      self_->end("error marker: " + (update ? update->error : std::string("(does not decode)")));
      stop_reading();
      return;
    }
    read();
  }

  void stop_reading() {
    cancel();
    finish();
  }

  void finish() {
    ++outstanding_;
    call_->Finish(&status_, &finished_step_);
  }

  void on_finished(bool) {
    self_->end(status_.ok() ? std::string("ended by the server") : "ended: " + status_.error_message());
    finished_ = true;
  }

  std::string_view contiguous(grpc::ByteBuffer& buffer) {
    grpc::Slice single;
    if (buffer.TrySingleSlice(&single).ok()) {
      held_ = std::move(single);
      return {reinterpret_cast<const char*>(held_.begin()), held_.size()};
    }
    std::vector<grpc::Slice> slices;
    (void)buffer.Dump(&slices);
    joined_.clear();
    for (const auto& slice : slices) joined_.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return joined_;
  }

  // The action field of a FeatureUpdate without decoding the rest; -1 when the bytes do not say.
  static std::int32_t action_of(std::string_view bytes) {
    proto::Reader reader(bytes);
    while (!reader.empty()) {
      std::uint32_t field = 0;
      proto::WireType type{};
      if (!reader.read_key(field, type).ok()) return -1;
      if (field == 2 && type == proto::WireType::Varint) {
        std::uint64_t value = 0;
        if (!reader.read_varint(value).ok()) return -1;
        return static_cast<std::int32_t>(value);
      }
      if (!proto::skip_field(type, field, reader, 8).ok()) return -1;
    }
    return 0;  // the field's default
  }

  Subscriber* self_;
  std::shared_ptr<const std::set<std::string>> burst_keys_;
  std::uint64_t base_;
  std::shared_ptr<const RoundSizes> round_sizes_;
  bool reading_;
  grpc::CompletionQueue* queue_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer answer_;
  grpc::Status status_;
  grpc::Slice held_;
  std::string joined_;
  Step started_{this, &RawStream::on_started};
  Step written_{this, &RawStream::on_written};
  Step metadata_read_{this, &RawStream::on_metadata_read};
  Step read_{this, &RawStream::on_read};
  Step finished_step_{this, &RawStream::on_finished};
  std::atomic<int> outstanding_{0};
  bool finished_ = false;
  std::atomic<bool> done_{false};
};

struct Memory {
  std::uint64_t rss_kib = 0;
  std::uint64_t hwm_kib = 0;
};

Memory read_memory(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/status");
  Memory memory;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string name;
    std::uint64_t kib = 0;
    fields >> name >> kib;
    if (name == "VmRSS:") memory.rss_kib = kib;
    if (name == "VmHWM:") memory.hwm_kib = kib;
  }
  return memory;
}

std::string memory_text(const Memory& memory) {
  char text[96];
  std::snprintf(text, sizeof text, "VmRSS %.1f MB, VmHWM %.1f MB", static_cast<double>(memory.rss_kib) / 1024.0,
                static_cast<double>(memory.hwm_kib) / 1024.0);
  return text;
}

// CPU time of all threads of a process, in nanoseconds.
std::uint64_t cpu_ns(const std::string& pid, bool waiting = false) {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", error)) {
    std::ifstream file(task.path() / "schedstat");
    std::uint64_t on_cpu = 0;
    std::uint64_t run_delay = 0;
    if (file >> on_cpu >> run_delay) total += waiting ? run_delay : on_cpu;
  }
  return total;
}

// Time that the threads of a process were ready to run but waited for a CPU, in nanoseconds: on a
// machine shared with other work, what the figures owe to it.
std::uint64_t cpu_wait_ns(const std::string& pid) { return cpu_ns(pid, true); }

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The value of the first flag's first variant as a number; 0 when it is none.
std::uint64_t first_flag_value(const json::value& document) {
  const auto& value = document.at("flags").as_array().at(0).at("variants").as_array().at(0).at("value");
  if (value.is_uint64()) return value.as_uint64();
  if (value.is_int64() && value.as_int64() > 0) return static_cast<std::uint64_t>(value.as_int64());
  return 0;
}

// Sets the first variant of the first `burst` flags to `value`, written aside and renamed so that
// the backend never reads half a file.
bool write_burst(const std::string& path, std::size_t burst, std::uint64_t value) {
  json::value document = json::parse(read_file(path));
  auto& flags = document.at("flags").as_array();
  if (flags.size() < burst) return false;
  for (std::size_t i = 0; i < burst; ++i) {
    flags[i].as_object()["variants"].as_array().at(0).as_object()["value"] = value;
  }
  const std::string aside = path + ".next";
  {
    std::ofstream file(aside, std::ios::binary | std::ios::trunc);
    file << json::serialize(document);
    if (!file) return false;
  }
  return std::rename(aside.c_str(), path.c_str()) == 0;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

std::string delays_text(const std::vector<double>& delays_ms) {
  if (delays_ms.empty()) return "no delays";
  char text[128];
  std::snprintf(text, sizeof text, "p50 %.2f ms, p99 %.2f ms, max %.2f ms", percentile(delays_ms, 0.5),
                percentile(delays_ms, 0.99), *std::max_element(delays_ms.begin(), delays_ms.end()));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: quennet_relay_load RELAY_TARGET BACKEND_TARGET DATA_FILE RELAY_PID\n");
    return 2;
  }
  // Debian's abseil records every lock of grpc-core's mutexes in one lock-order graph behind one
  // global lock; with a thousand calls in this process that graph would be what is measured.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const std::string relay_target = argv[1];
  const std::string backend_target = argv[2];
  const std::string data_file = argv[3];
  const std::string relay_pid = argv[4];
  const std::size_t children = setting("CHILDREN", 1000);
  const std::size_t idle = std::min<std::size_t>(setting("IDLE", 0), children);
  const std::uint64_t connect_rate = std::max<std::uint64_t>(setting("CONNECT_RATE", 200), 1);
  const std::size_t singles = setting("UPSERTS", 5);
  const std::size_t bursts = setting("BURSTS", 3);
  const std::chrono::seconds round_wait(setting("ROUND_WAIT_SECS", 5));
  const std::size_t burst = std::max<std::size_t>(setting("BURST", 50), 1);
  const std::size_t rounds = singles + bursts;
  if (rounds > max_rounds) {
    std::fprintf(stderr, "UPSERTS and BURSTS make %zu rounds; at most %zu\n", rounds, max_rounds);
    return 2;
  }
  auto round_sizes = std::make_shared<RoundSizes>(rounds + 1, 1);
  for (std::size_t round = singles + 1; round <= rounds; ++round) (*round_sizes)[round] = burst;

  json::value document = json::parse(read_file(data_file));
  const auto& clients = document.at("clients").as_array();
  // A run against a relay that a run before has moved on counts its rounds from where it left.
  const std::uint64_t base = first_flag_value(document);
  auto burst_keys = std::make_shared<std::set<std::string>>();
  for (const auto& flag : document.at("flags").as_array()) {
    if (burst_keys->size() == burst) break;
    burst_keys->insert(std::string(flag.at("key").as_string()));
  }
  if (burst_keys->size() < burst) {
    std::fprintf(stderr, "%s holds fewer than %zu flags\n", data_file.c_str(), burst);
    return 2;
  }
  if (clients.size() < children + 1) {
    std::fprintf(stderr, "%s lists %zu clients; %zu children need %zu\n", data_file.c_str(), clients.size(), children,
                 children + 1);
    return 2;
  }
  auto subscription = [&](std::size_t client, std::string node_id, std::int32_t role) {
    corvel::SubscribeRequest request;
    request.client_id = std::string(clients[client].at("client_id").as_string());
    request.client_secret = std::string(clients[client].at("client_secret").as_string());
    request.environment_id = std::string(clients[client].at("environment_id").as_string());
    request.node_id = std::move(node_id);
    request.role = role;
    return request;
  };

  const Memory before = read_memory(relay_pid);

  // The children run in PROCS processes forked before this one starts gRPC, child i in process
  // i % PROCS: one process's thousand calls would queue on its one completion queue.
  const std::size_t procs = std::clamp<std::size_t>(setting("PROCS", 4), 1, std::max<std::size_t>(children, 1));
  Subscriber* const subscribers = shared_values<Subscriber>(children);
  std::atomic<bool>* const stop = shared_values<std::atomic<bool>>(1);
  for (std::size_t i = 0; i < children; ++i) subscribers[i].rounds = rounds;
  const std::uint64_t storm_relay_cpu_before = cpu_ns(relay_pid);
  const std::uint64_t storm_relay_wait_before = cpu_wait_ns(relay_pid);
  const std::uint64_t storm_own_cpu_before = cpu_ns("self");  // the workers start from nothing
  const auto connect_start = Clock::now();
  std::vector<pid_t> workers;
  for (std::size_t worker = 0; worker < procs; ++worker) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      return 2;
    }
    if (pid > 0) {
      workers.push_back(pid);
      continue;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    // Two queues per process: with the default four processes, a thread per core.
    auto* queues = new QueueThreads(2);
    std::vector<std::unique_ptr<RawStream>> streams;
    for (std::size_t i = worker; i < children; i += procs) {
      std::this_thread::sleep_until(connect_start + std::chrono::microseconds(1'000'000 * i / connect_rate));
      streams.push_back(std::make_unique<RawStream>(&subscribers[i], relay_target,
                                                    subscription(i + 1, "child-" + std::to_string(i), 0), burst_keys,
                                                    base, round_sizes, i >= idle, queues->queue(i / procs)));
      streams.back()->start();
    }
    while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Every stream ends before its reactor goes away; one that does not in time is left as it is.
    for (auto& stream : streams) stream->cancel();
    const auto stop_deadline = Clock::now() + std::chrono::seconds(5);
    auto all_done = [&] {
      return std::all_of(streams.begin(), streams.end(), [](const auto& stream) { return stream->done(); });
    };
    while (!all_done() && Clock::now() < stop_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::_Exit(0);
  }
  // The children's side: this process and the workers.
  auto own_cpu_ns = [&] {
    std::uint64_t total = cpu_ns("self");
    for (const pid_t pid : workers) total += cpu_ns(std::to_string(pid));
    return total;
  };
  // Stops the workers, waiting for them a while; the ones that do not go are killed.
  auto stop_workers = [&] {
    stop->store(true);
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    std::vector<pid_t> left = workers;
    while (!left.empty() && Clock::now() < give_up) {
      std::erase_if(left, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const pid_t pid : left) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  auto probe = std::make_unique<Subscriber>();
  probe->rounds = rounds;
  auto probe_stream = std::make_unique<RawStream>(probe.get(), backend_target, subscription(0, "relay-load-probe", 0),
                                                  burst_keys, base, round_sizes, true, (new QueueThreads(1))->queue(0));
  probe_stream->start();

  // The children that never read come first, then the reading ones; the relay's resident memory is
  // sampled meanwhile for the peak of the connection storm.
  std::atomic<bool> sampling{true};
  std::atomic<std::uint64_t> peak_rss_kib{before.rss_kib};
  std::thread sampler([&] {
    while (sampling) {
      const auto rss = read_memory(relay_pid).rss_kib;
      if (rss > peak_rss_kib) peak_rss_kib = rss;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto count = [&](int phase) {
    return static_cast<std::size_t>(std::count_if(subscribers, subscribers + children,
                                                  [&](const Subscriber& child) { return child.phase == phase; }));
  };
  const auto connect_deadline = Clock::now() + std::chrono::seconds(30);
  while (count(Subscriber::connecting) > 0 && Clock::now() < connect_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double connect_secs = std::chrono::duration<double>(Clock::now() - connect_start).count();
  const double storm_relay_cpu_secs = static_cast<double>(cpu_ns(relay_pid) - storm_relay_cpu_before) / 1e9;
  const double storm_relay_wait_secs = static_cast<double>(cpu_wait_ns(relay_pid) - storm_relay_wait_before) / 1e9;
  const double storm_own_cpu_secs = static_cast<double>(own_cpu_ns() - storm_own_cpu_before) / 1e9;
  sampling = false;
  sampler.join();
  while (probe->phase == Subscriber::connecting && Clock::now() < connect_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::size_t connected = count(Subscriber::ready);
  const std::size_t idle_open = count(Subscriber::idle);
  const Memory storm = read_memory(relay_pid);
  std::printf(
      "children connected: %zu of %zu reading ones have their snapshots %.2f s after the first connected; "
      "%zu of %zu that never read have open streams\n",
      connected, children - idle, connect_secs, idle_open, idle);
  std::map<std::string, std::size_t> failures;
  for (std::size_t i = 0; i < children; ++i) {
    const Subscriber& child = subscribers[i];
    if (child.phase != Subscriber::ready && child.phase != Subscriber::idle) {
      const std::string why = child.why();
      ++failures[why.empty() ? "still connecting" : why];
    }
  }
  for (const auto& [why, how_many] : failures) std::printf("  not connected: %zu: %s\n", how_many, why.c_str());
  const std::size_t team_flags = document.at("flags").as_array().size();
  const std::size_t incomplete =
      static_cast<std::size_t>(std::count_if(subscribers, subscribers + children, [&](const Subscriber& child) {
        return child.phase == Subscriber::ready && child.snapshot_items != team_flags;
      }));
  if (incomplete > 0) std::printf("  %zu children had snapshots without all %zu flags\n", incomplete, team_flags);
  std::printf("CPU until then: relay %.2f s (its threads waited %.2f s for a CPU), children's processes %.2f s\n",
              storm_relay_cpu_secs, storm_relay_wait_secs, storm_own_cpu_secs);
  std::printf("relay memory at rest, before the children: %s\n", memory_text(before).c_str());
  std::printf("relay memory at the peak of the connection storm: VmRSS %.1f MB sampled, VmHWM %.1f MB\n",
              static_cast<double>(peak_rss_kib.load()) / 1024.0, static_cast<double>(storm.hwm_kib) / 1024.0);
  if (probe->phase != Subscriber::ready) {
    std::fprintf(stderr, "the probe on the backend did not get its snapshot: %s\n", probe->why().c_str());
    stop_workers();
    std::_Exit(1);
  }

  Memory with_children;
  {
    const std::uint64_t resting_before = cpu_ns(relay_pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    with_children = read_memory(relay_pid);
    std::printf("relay memory with the %zu children, 2 s later: %s\n", connected + idle_open,
                memory_text(with_children).c_str());
    std::printf("relay CPU at rest with the children: %.1f ms per second\n",
                static_cast<double>(cpu_ns(relay_pid) - resting_before) / 2e6);
  }

  // Delays from the probe's receipt (the relay's receipt of the same upserts).
  struct Kind {
    std::string name;
    std::vector<double> delays_ms;
    std::size_t expected = 0;
    double relay_cpu_ms = 0;
    double worst_round_ms = 0;
    std::size_t messages = 0;
  };
  Kind single{"single upsert", {}, 0, 0, 0, 0};
  Kind burst_kind{"burst of " + std::to_string(burst) + " upserts", {}, 0, 0, 0, 0};
  double worst_from_backend_ms = 0;
  const std::int64_t system_minus_steady_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      steady_ns() / 1'000'000;
  for (std::size_t round = 1; round <= rounds; ++round) {
    Kind& kind = round <= singles ? single : burst_kind;
    const std::size_t size = (*round_sizes)[round];
    const std::uint64_t relay_cpu_before = cpu_ns(relay_pid);
    const std::uint64_t own_cpu_before = own_cpu_ns();
    if (!write_burst(data_file, size, base + round)) {
      std::fprintf(stderr, "cannot change the flags in %s\n", data_file.c_str());
      stop_workers();
      std::_Exit(1);
    }
    // The backend looks at the file once a second.
    const auto wait_start = Clock::now();
    while (probe->received_ns[round] == 0 && Clock::now() - wait_start < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::int64_t origin = probe->received_ns[round];
    if (origin == 0) {
      std::fprintf(stderr, "round %zu: the backend sent no upsert within 10 s\n", round);
      stop_workers();
      std::_Exit(1);
    }
    auto missing = [&] {
      std::size_t waiting = 0;
      for (std::size_t i = 0; i < children; ++i) {
        if (subscribers[i].phase == Subscriber::ready && subscribers[i].received_ns[round] == 0) ++waiting;
      }
      return waiting;
    };
    const auto round_deadline = Clock::now() + round_wait;
    while (missing() > 0 && Clock::now() < round_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const double relay_cpu_ms = static_cast<double>(cpu_ns(relay_pid) - relay_cpu_before) / 1e6;
    const double own_cpu_ms = static_cast<double>(own_cpu_ns() - own_cpu_before) / 1e6;
    std::vector<double> delays_ms;
    std::size_t expected = 0;
    double latest_ms = 0;
    for (std::size_t i = 0; i < children; ++i) {
      const Subscriber& child = subscribers[i];
      const std::int64_t received = child.received_ns[round];
      if (received != 0) {
        delays_ms.push_back(static_cast<double>(received - origin) / 1e6);
        latest_ms = std::max(latest_ms, static_cast<double>(received / 1'000'000 + system_minus_steady_ms));
      }
      if (received != 0 || child.phase == Subscriber::ready) ++expected;
    }
    const double stamp_ms = static_cast<double>(probe->server_time_ms.load());
    const double from_backend_ms = delays_ms.empty() ? 0 : latest_ms - stamp_ms;
    const double probe_ms = static_cast<double>(origin / 1'000'000 + system_minus_steady_ms) - stamp_ms;
    worst_from_backend_ms = std::max(worst_from_backend_ms, from_backend_ms);
    std::printf(
        "%s (round %zu): received by %zu of %zu children; from the relay's receipt %s; after the backend's "
        "stamp: relay %.0f ms, last child %.0f ms; CPU: relay %.1f ms, children's processes %.1f ms\n",
        kind.name.c_str(), round, delays_ms.size(), expected, delays_text(delays_ms).c_str(), probe_ms, from_backend_ms,
        relay_cpu_ms, own_cpu_ms);
    kind.expected += expected;
    kind.relay_cpu_ms += relay_cpu_ms;
    kind.messages += delays_ms.size() * size;
    if (!delays_ms.empty()) {
      kind.worst_round_ms = std::max(kind.worst_round_ms, *std::max_element(delays_ms.begin(), delays_ms.end()));
    }
    kind.delays_ms.insert(kind.delays_ms.end(), delays_ms.begin(), delays_ms.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  const Memory after = read_memory(relay_pid);
  const std::size_t still_connected = count(Subscriber::ready);
  std::printf("\nreading children: %zu of %zu connected (still %zu after the upserts); never reading: %zu\n", connected,
              children - idle, still_connected, idle_open);
  std::printf("time until every reading child had its snapshot: %.2f s\n", connect_secs);
  bool delivered = connected == children - idle && idle_open == idle && incomplete == 0;
  for (const Kind* kind : {&single, &burst_kind}) {
    if (kind->expected == 0) continue;
    std::printf("%s: received whole by %zu of %zu (children x rounds); delay from the relay's receipt: %s\n",
                kind->name.c_str(), kind->delays_ms.size(), kind->expected, delays_text(kind->delays_ms).c_str());
    delivered = delivered && kind->delays_ms.size() == kind->expected;
  }
  if (burst_kind.messages > 0 && burst_kind.relay_cpu_ms > 0) {
    const double rounds_ms = burst_kind.worst_round_ms * static_cast<double>(bursts);
    std::printf(
        "bursts: %zu messages to the children; %.0f messages per second to the last child of each round; "
        "%.0f messages per second of relay CPU\n",
        burst_kind.messages, rounds_ms > 0 ? static_cast<double>(burst_kind.messages) / rounds_ms * 1e3 : 0.0,
        static_cast<double>(burst_kind.messages) / burst_kind.relay_cpu_ms * 1e3);
  }
  std::printf("latest child after the backend's stamp (ms resolution): %.0f ms\n", worst_from_backend_ms);
  std::printf("relay memory after the upserts: %s\n", memory_text(after).c_str());
  const double single_worst_ms =
      single.delays_ms.empty() ? 0 : *std::max_element(single.delays_ms.begin(), single.delays_ms.end());
  const bool snapshots_fast = connect_secs < 5.0;
  const bool single_fast = single_worst_ms < 1000.0;
  const bool burst_fast = burst_kind.worst_round_ms < 500.0;
  const bool resting_small = with_children.rss_kib < 400 * 1024;
  const bool storm_small = peak_rss_kib.load() < 600 * 1024;
  auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  std::printf(
      "goals: every child connected and every upsert delivered: %s; snapshots within 5 s: %s; a single upsert "
      "within 1 s: %s; a burst within 0.5 s: %s; relay RSS with the children under 400 MB: %s; at the storm's "
      "peak under 600 MB: %s\n",
      verdict(delivered), verdict(snapshots_fast), verdict(single_fast), verdict(burst_fast), verdict(resting_small),
      verdict(storm_small));
  std::fflush(stdout);

  stop_workers();
  probe_stream->cancel();
  const auto stop_deadline = Clock::now() + std::chrono::seconds(5);
  while (!probe_stream->done() && Clock::now() < stop_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!probe_stream->done()) (void)probe_stream.release();
  const bool met = delivered && snapshots_fast && single_fast && burst_fast && resting_small && storm_small;
  return met ? 0 : 1;
}
