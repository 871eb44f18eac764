#pragma once

// Internal to the gRPC layer: included by its .cpp files only.
//
// The calls of each method of corvel.FeatureEvaluation, made as they arrive.

#include <memory>

#include <grpcpp/generic/async_generic_service.h>

#include "rpc/detail/async_calls.hpp"
#include "rpc/detail/server_admission.hpp"

namespace quennet::rpc::detail {

std::shared_ptr<CallReactor> accept_call(const std::shared_ptr<Dispatch>& dispatch,
                                         grpc::GenericServerContext& context);

}  // namespace quennet::rpc::detail
