// quennet_fake_backend DATA_FILE: a corvel.FeatureEvaluation backend on 127.0.0.1 (ephemeral port)
// that knows the clients and flags of a JSON file, for running the edge by hand and for benchmarks.
// Prints "fake backend listening on http://127.0.0.1:PORT" once it serves, then runs until SIGINT
// or SIGTERM.
//
// The file's form: tools/example_data.hpp.
//
// GetClientInfo answers the listed client whose id and secret match, else UNAUTHENTICATED.
// GetFeatureByKey answers the flag of that key for a listed client, an empty answer for an unknown
// key. Pushed events and assignments are accepted and counted; StreamUpdates streams stay open and
// silent.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "example_data.hpp"
#include "fake_backend.hpp"
#include "proto/messages.hpp"

using namespace quennet;
using Client = tools::ExampleClient;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quennet_fake_backend DATA_FILE\n";
    return 2;
  }
  std::string error;
  auto data = tools::read_example_data(argv[1], error);
  if (!data) {
    std::cerr << error << "\n";
    return 1;
  }
  std::map<std::string, Client> clients;
  for (auto& client : data->clients) clients[client.info.id] = std::move(client);
  std::map<std::string, corvel::FeatureFull> flags;
  for (auto& feature : data->flags) flags[feature.key] = std::move(feature);

  // Signals are taken by sigwait below, on this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  testing::FakeBackend backend;
  auto known = [&clients](const std::string& id, const std::string& secret) -> const Client* {
    auto found = clients.find(id);
    return found != clients.end() && found->second.secret == secret ? &found->second : nullptr;
  };
  const rpc::CallStatus unknown_client{rpc::StatusCode::unauthenticated, "invalid client credentials", {}, {}};
  backend.get_client_info.answer_with(
      [&](const rpc::Request<corvel::GetClientInfoRequest>& request) -> rpc::CallResult<corvel::GetClientInfoResponse> {
        const Client* client = known(request.message.client_id, request.message.client_secret);
        if (client == nullptr) return unknown_client;
        return rpc::Response<corvel::GetClientInfoResponse>{client->info, {}};
      });
  backend.get_feature_by_key.answer_with(
      [&](const rpc::Request<corvel::GetFeatureByKeyRequest>& request) -> rpc::CallResult<corvel::GetFeatureByKeyResponse> {
        if (known(request.message.client_id, request.message.client_secret) == nullptr) return unknown_client;
        corvel::GetFeatureByKeyResponse response;
        auto found = flags.find(request.message.feature_key);
        if (found != flags.end()) response.feature = found->second;
        return rpc::Response<corvel::GetFeatureByKeyResponse>{std::move(response), {}};
      });
  std::atomic<std::uint64_t> events{0};
  backend.push_evaluation_events.answer_with(
      [&](const rpc::Request<corvel::PushEvaluationEventsRequest>& request)
          -> rpc::CallResult<corvel::PushEvaluationEventsResponse> {
        events += request.message.events.size();
        std::cerr << "fake backend: " << events.load() << " evaluation events received\n";
        return rpc::Response<corvel::PushEvaluationEventsResponse>{};
      });

  std::cout << "fake backend listening on " << backend.address() << " with " << clients.size() << " clients and "
            << flags.size() << " flags" << std::endl;
  int received = 0;
  sigwait(&stop_signals, &received);
  backend.stop();
  return 0;
}
