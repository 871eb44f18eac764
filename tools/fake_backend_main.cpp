// quennet_fake_backend DATA_FILE: a corvel.FeatureEvaluation backend on 127.0.0.1 (ephemeral port)
// that knows the clients and flags of a JSON file, for running the edge by hand and for benchmarks.
// Prints "fake backend listening on http://127.0.0.1:PORT" once it serves, then runs until SIGINT
// or SIGTERM.
//
// The file: {"clients": [{"client_id", "client_secret", "team_id", "environment_id", "name",
// "client_type", "enabled", "web_origins": [...]}], "flags": [{"id", "key", "team_id",
// "feature_type", "active", "kill_switch_enabled", "dependencies": ["<flag id>", ...],
// "stages": [{"environment_id", "enabled", "criterias": [{"priority", "rule_groups": [{"logic_operator",
// "conditions": [{"context_key", "operator", "value": <JSON>}]}], "variant_allocations":
// [{"variant_control", "weight"}], "variant_selection_mode", "selected_variant_control"}]}],
// "variants": [{"control", "value": <JSON>}]}]}. Missing members take their empty values.
//
// GetClientInfo answers the listed client whose id and secret match, else UNAUTHENTICATED.
// GetFeatureByKey answers the flag of that key for a listed client, an empty answer for an unknown
// key. Pushed events and assignments are accepted and counted; StreamUpdates streams stay open and
// silent.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "fake_backend.hpp"
#include "proto/messages.hpp"

namespace {

namespace json = boost::json;
using namespace quennet;

std::string text(const json::object& object, std::string_view name) {
  auto found = object.find(name);
  if (found == object.end() || !found->value().is_string()) return {};
  return std::string(found->value().get_string());
}

bool flag(const json::object& object, std::string_view name, bool fallback = false) {
  auto found = object.find(name);
  return found != object.end() && found->value().is_bool() ? found->value().get_bool() : fallback;
}

std::int32_t integer(const json::object& object, std::string_view name) {
  auto found = object.find(name);
  return found != object.end() && found->value().is_int64() ? static_cast<std::int32_t>(found->value().get_int64()) : 0;
}

const json::array& list(const json::object& object, std::string_view name) {
  static const json::array none;
  auto found = object.find(name);
  return found != object.end() && found->value().is_array() ? found->value().get_array() : none;
}

// Flag values travel as JSON texts.
std::string value_text(const json::object& object, std::string_view name) {
  auto found = object.find(name);
  return found == object.end() ? std::string("null") : json::serialize(found->value());
}

corvel::FeatureFull read_flag(const json::object& object) {
  corvel::FeatureFull feature;
  feature.id = text(object, "id");
  feature.key = text(object, "key");
  feature.team_id = text(object, "team_id");
  feature.feature_type = text(object, "feature_type");
  feature.description = text(object, "description");
  feature.active = flag(object, "active", true);
  feature.kill_switch_enabled = flag(object, "kill_switch_enabled", true);
  for (const auto& dependency : list(object, "dependencies")) {
    if (dependency.is_string()) feature.dependencies.push_back({feature.id, std::string(dependency.get_string())});
  }
  for (const auto& stage_value : list(object, "stages")) {
    const auto& stage_object = stage_value.as_object();
    corvel::FeatureStageFull stage;
    stage.environment_id = text(stage_object, "environment_id");
    stage.enabled = flag(stage_object, "enabled", true);
    for (const auto& criterion_value : list(stage_object, "criterias")) {
      const auto& criterion_object = criterion_value.as_object();
      corvel::StageCriterionFull criterion;
      criterion.priority = integer(criterion_object, "priority");
      criterion.variant_selection_mode = text(criterion_object, "variant_selection_mode");
      criterion.selected_variant_control = text(criterion_object, "selected_variant_control");
      for (const auto& group_value : list(criterion_object, "rule_groups")) {
        const auto& group_object = group_value.as_object();
        corvel::RuleGroup group;
        group.logic_operator = text(group_object, "logic_operator");
        for (const auto& condition_value : list(group_object, "conditions")) {
          const auto& condition_object = condition_value.as_object();
          corvel::RuleCondition condition;
          condition.context_key = text(condition_object, "context_key");
          condition.operator_ = text(condition_object, "operator");
          condition.value = value_text(condition_object, "value");
          group.conditions.push_back(std::move(condition));
        }
        criterion.rule_groups.push_back(std::move(group));
      }
      for (const auto& allocation_value : list(criterion_object, "variant_allocations")) {
        const auto& allocation_object = allocation_value.as_object();
        criterion.variant_allocations.push_back(
            {text(allocation_object, "variant_control"), integer(allocation_object, "weight")});
      }
      stage.criterias.push_back(std::move(criterion));
    }
    feature.stages.push_back(std::move(stage));
  }
  for (const auto& variant_value : list(object, "variants")) {
    const auto& variant_object = variant_value.as_object();
    feature.variants.push_back({text(variant_object, "control"), value_text(variant_object, "value")});
  }
  return feature;
}

struct Client {
  std::string secret;
  corvel::GetClientInfoResponse info;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quennet_fake_backend DATA_FILE\n";
    return 2;
  }
  std::ifstream file(argv[1]);
  if (!file) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream content;
  content << file.rdbuf();
  json::value data;
  try {
    data = json::parse(content.str());
  } catch (const std::exception& error) {
    std::cerr << argv[1] << ": " << error.what() << "\n";
    return 1;
  }
  if (!data.is_object()) {
    std::cerr << argv[1] << ": not a JSON object\n";
    return 1;
  }

  std::map<std::string, Client> clients;
  for (const auto& value : list(data.as_object(), "clients")) {
    const auto& object = value.as_object();
    Client client;
    client.secret = text(object, "client_secret");
    client.info.id = text(object, "client_id");
    client.info.team_id = text(object, "team_id");
    client.info.environment_id = text(object, "environment_id");
    client.info.name = text(object, "name");
    client.info.client_type = text(object, "client_type");
    client.info.enabled = flag(object, "enabled", true);
    for (const auto& origin : list(object, "web_origins")) {
      if (origin.is_string()) client.info.web_origins.emplace_back(origin.get_string());
    }
    clients[client.info.id] = std::move(client);
  }
  std::map<std::string, corvel::FeatureFull> flags;
  for (const auto& value : list(data.as_object(), "flags")) {
    corvel::FeatureFull feature = read_flag(value.as_object());
    flags[feature.key] = std::move(feature);
  }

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
