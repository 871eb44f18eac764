#pragma once

// The methods of corvel.FeatureEvaluation in the order of the service definition. A path is "/",
// the service name, "/" and the method name, matched exactly and case-sensitively.

#include <array>
#include <optional>
#include <string_view>

namespace quennet::rpc {

enum class Method {
  evaluate,
  get_feature_by_key,
  get_client_info,
  stream_updates,
  push_user_assignments,
  list_user_assignments,
  push_evaluation_events,
  track_metrics,
};

enum class MethodKind { unary, client_streaming, bidirectional_streaming };

struct MethodEntry {
  Method method;
  std::string_view path;
  MethodKind kind;
};

inline constexpr std::array<MethodEntry, 8> method_table = {{
    {Method::evaluate, "/corvel.FeatureEvaluation/Evaluate", MethodKind::unary},
    {Method::get_feature_by_key, "/corvel.FeatureEvaluation/GetFeatureByKey", MethodKind::unary},
    {Method::get_client_info, "/corvel.FeatureEvaluation/GetClientInfo", MethodKind::unary},
    {Method::stream_updates, "/corvel.FeatureEvaluation/StreamUpdates", MethodKind::bidirectional_streaming},
    {Method::push_user_assignments, "/corvel.FeatureEvaluation/PushUserAssignments", MethodKind::client_streaming},
    {Method::list_user_assignments, "/corvel.FeatureEvaluation/ListUserAssignments", MethodKind::unary},
    {Method::push_evaluation_events, "/corvel.FeatureEvaluation/PushEvaluationEvents", MethodKind::unary},
    {Method::track_metrics, "/corvel.FeatureEvaluation/TrackMetrics", MethodKind::unary},
}};

inline constexpr std::string_view service_path_prefix = "/corvel.FeatureEvaluation/";

constexpr std::string_view method_path(Method method) noexcept {
  return method_table[static_cast<std::size_t>(method)].path;
}

// The method of a request target: the part before any "?" compared byte for byte with the table.
constexpr std::optional<Method> find_method(std::string_view target) noexcept {
  if (auto query = target.find('?'); query != std::string_view::npos) target = target.substr(0, query);
  for (const auto& entry : method_table) {
    if (entry.path == target) return entry.method;
  }
  return std::nullopt;
}

}  // namespace quennet::rpc
