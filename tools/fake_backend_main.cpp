// quennet_fake_backend DATA_FILE: a corvel.FeatureEvaluation backend on 127.0.0.1 (ephemeral port)
// that knows the clients and flags of a JSON file, for running the edge by hand and for benchmarks.
// Prints "fake backend listening on http://127.0.0.1:PORT" once it serves, then runs until SIGINT
// or SIGTERM.
//
// The file's form: tools/example_data.hpp.
//
// GetClientInfo answers the listed client whose id and secret match, else UNAUTHENTICATED.
// GetFeatureByKey answers the flag of that key for a listed client, an empty answer for an unknown
// key. Pushed events and assignments are accepted and counted. StreamUpdates answers a listed
// client's subscription with the flags of its team as a full snapshot and each heartbeat with a
// sync marker, then stays open; an unknown client's stream ends with UNAUTHENTICATED. A subscription
// made as a relay (role 1) is first told that the relay is registered, so that a relay edge in front
// of this backend serves its child edges.
//
// The data file is watched: once a second the program looks at its modification time and, when it
// changed, reads it again. Each flag that is new or changed goes to the open streams of its team as
// an upsert, each flag that is gone as a delete; a file that does not read keeps the previous data.

#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "example_data.hpp"
#include "proto/messages.hpp"
#include "state/wall_time.hpp"
#include "test_doubles/fake_backend.hpp"

using namespace quennet;
using Client = tools::ExampleClient;

namespace {

struct Data {
  std::map<std::string, Client> clients;
  std::map<std::string, corvel::FeatureFull> flags;
};

std::shared_ptr<const Data> index(tools::ExampleData example) {
  auto data = std::make_shared<Data>();
  for (auto& client : example.clients) data->clients[client.info.id] = std::move(client);
  for (auto& feature : example.flags) data->flags[feature.key] = std::move(feature);
  return data;
}

corvel::FeatureUpdate feature_update(corvel::FeatureUpdateAction action) {
  static std::atomic<std::uint64_t> next_message{0};
  corvel::FeatureUpdate update;
  update.message_id = "fake-" + std::to_string(++next_message);
  update.action = static_cast<std::int32_t>(action);
  update.server_time_unix_ms = state::unix_now_ms(std::chrono::system_clock::now());
  return update;
}

std::filesystem::file_time_type modification_time(const std::string& path) {
  std::error_code error;
  auto time = std::filesystem::last_write_time(path, error);
  return error ? std::filesystem::file_time_type::min() : time;
}

const Client* known(const Data& data, const std::string& id, const std::string& secret) {
  auto found = data.clients.find(id);
  return found != data.clients.end() && found->second.secret == secret ? &found->second : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quennet_fake_backend DATA_FILE\n";
    return 2;
  }
  const std::string path = argv[1];
  std::string error;
  auto first = tools::read_example_data(path, error);
  if (!first) {
    std::cerr << error << "\n";
    return 1;
  }
  std::mutex data_mutex;
  std::shared_ptr<const Data> data = index(std::move(*first));
  auto current = [&] {
    std::lock_guard lock(data_mutex);
    return data;
  };
  std::filesystem::file_time_type seen_modification = modification_time(path);

  // Signals are taken by sigtimedwait below, on this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  testing::FakeBackend backend;
  const rpc::CallStatus unknown_client{rpc::StatusCode::unauthenticated, "invalid client credentials", {}, {}};
  backend.get_client_info.answer_with(
      [&](const rpc::Request<corvel::GetClientInfoRequest>& request) -> rpc::CallResult<corvel::GetClientInfoResponse> {
        auto from = current();
        const Client* client = known(*from, request.message.client_id, request.message.client_secret);
        if (client == nullptr) return unknown_client;
        return rpc::Response<corvel::GetClientInfoResponse>{client->info, {}};
      });
  backend.get_feature_by_key.answer_with([&](const rpc::Request<corvel::GetFeatureByKeyRequest>& request)
                                             -> rpc::CallResult<corvel::GetFeatureByKeyResponse> {
    auto from = current();
    if (known(*from, request.message.client_id, request.message.client_secret) == nullptr) return unknown_client;
    corvel::GetFeatureByKeyResponse response;
    auto found = from->flags.find(request.message.feature_key);
    if (found != from->flags.end()) response.feature = found->second;
    return rpc::Response<corvel::GetFeatureByKeyResponse>{std::move(response), {}};
  });
  // Calls are counted, not kept: a backend that serves for hours (an edge under load pushes
  // hundreds of thousands of events per second) must not hold every request it was sent.
  backend.evaluate.keep_requests(false);
  backend.get_feature_by_key.keep_requests(false);
  backend.get_client_info.keep_requests(false);
  backend.list_user_assignments.keep_requests(false);
  backend.push_evaluation_events.keep_requests(false);
  backend.track_metrics.keep_requests(false);
  backend.push_user_assignments.keep_requests(false);
  std::atomic<std::uint64_t> events{0};
  backend.push_evaluation_events.answer_with([&](const rpc::Request<corvel::PushEvaluationEventsRequest>& request)
                                                 -> rpc::CallResult<corvel::PushEvaluationEventsResponse> {
    events += request.message.events.size();
    std::cerr << "fake backend: " << events.load() << " evaluation events received\n";
    return rpc::Response<corvel::PushEvaluationEventsResponse>{};
  });

  // The team of each subscribed stream, for the changes that follow its snapshot.
  std::mutex streams_mutex;
  std::map<const testing::FakeStreamSession*, std::string> stream_teams;
  backend.stream_answer_capacity(1 << 20);
  backend.on_stream_request([&](testing::FakeStreamSession& session, const corvel::StreamRequest& request) {
    if (const auto* subscription = std::get_if<corvel::SubscribeRequest>(&request.payload)) {
      auto from = current();
      const Client* client = known(*from, subscription->client_id, subscription->client_secret);
      if (client == nullptr) {
        session.finish(unknown_client);
        return;
      }
      const std::string& team = client->info.team_id;
      {
        std::lock_guard lock(streams_mutex);
        stream_teams[&session] = team;
      }
      if (subscription->role == 1) {
        auto registration = feature_update(corvel::FeatureUpdateAction::RELAY_STATUS);
        registration.relay_status = corvel::RelayStatus{true, {}};
        session.push(std::move(registration));
      }
      std::size_t sent = 0;
      for (const auto& [key, feature] : from->flags) {
        if (feature.team_id != team) continue;
        auto update = feature_update(corvel::FeatureUpdateAction::SNAPSHOT_ITEM);
        update.feature_key = key;
        update.feature = feature;
        session.push(std::move(update));
        ++sent;
      }
      session.push(feature_update(corvel::FeatureUpdateAction::SNAPSHOT_COMPLETE));
      std::cerr << "fake backend: sent a snapshot of " << sent << " flags of team '" << team << "' to node '"
                << subscription->node_id << "'\n";
    } else if (std::holds_alternative<corvel::Heartbeat>(request.payload)) {
      session.push(feature_update(corvel::FeatureUpdateAction::SYNC_MARKER));
    }
  });

  // Sends an update to every open stream of the team; returns how many it reached.
  auto send_to_team = [&](const std::string& team, const corvel::FeatureUpdate& update) {
    std::size_t reached = 0;
    for (const auto& session : backend.streams()) {
      {
        std::lock_guard lock(streams_mutex);
        auto found = stream_teams.find(session.get());
        if (found == stream_teams.end() || found->second != team) continue;
      }
      if (!session->finished() && session->push(update)) ++reached;
    }
    return reached;
  };
  auto publish_changes = [&](const Data& before, const Data& after) {
    for (const auto& [key, feature] : after.flags) {
      auto old = before.flags.find(key);
      if (old != before.flags.end() && old->second == feature) continue;
      auto update = feature_update(corvel::FeatureUpdateAction::UPSERT);
      update.feature_key = key;
      update.feature = feature;
      std::cerr << "fake backend: flag '" << key << "' " << (old == before.flags.end() ? "added" : "changed")
                << ", sent to " << send_to_team(feature.team_id, update) << " stream(s)\n";
    }
    for (const auto& [key, feature] : before.flags) {
      if (after.flags.contains(key)) continue;
      auto update = feature_update(corvel::FeatureUpdateAction::DELETE);
      update.feature_key = key;
      std::cerr << "fake backend: flag '" << key << "' removed, sent to " << send_to_team(feature.team_id, update)
                << " stream(s)\n";
    }
  };

  std::cout << "fake backend listening on " << backend.address() << " with " << data->clients.size() << " clients and "
            << data->flags.size() << " flags" << std::endl;
  const timespec poll_interval{1, 0};
  for (;;) {
    if (sigtimedwait(&stop_signals, nullptr, &poll_interval) >= 0) break;
    const auto modified = modification_time(path);
    if (modified == seen_modification) continue;
    seen_modification = modified;
    auto reread = tools::read_example_data(path, error);
    if (!reread) {
      std::cerr << "fake backend: keeping the previous data: " << error << "\n";
      continue;
    }
    auto next = index(std::move(*reread));
    auto before = current();
    {
      std::lock_guard lock(data_mutex);
      data = next;
    }
    publish_changes(*before, *next);
  }
  backend.stop();
  return 0;
}
