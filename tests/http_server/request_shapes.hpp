/*
 * Declares, as constexpr tables, the JSON request-body shapes of the evaluation endpoints for the
 * tests to share. Each shape pairs a name with its field array, and an object field points at its
 * nested shape, so evaluate_request reaches evaluate_context and ofrep_request reaches
 * ofrep_context.
 */
#pragma once

#include "http_server/json_reader.hpp"

// The request bodies of the evaluation endpoints, as the handlers declare them.
namespace quennet::http_server::test_shapes {

inline constexpr JsonField evaluate_context_fields[] = {{"bucketingKey", JsonFieldKind::string, true}};
inline constexpr JsonShape evaluate_context{"EvaluateRequestContext", evaluate_context_fields};
// This comes after evaluate_context because its context field holds that shape's address, so each
// nested shape must be declared above the field that points to it.
inline constexpr JsonField evaluate_request_fields[] = {
    {"flagKey", JsonFieldKind::string, true},
    {"context", JsonFieldKind::object, true, &evaluate_context},
};
inline constexpr JsonShape evaluate_request{"EvaluateHttpRequest", evaluate_request_fields};

inline constexpr JsonField ofrep_context_fields[] = {{"targetingKey", JsonFieldKind::string, true}};
inline constexpr JsonShape ofrep_context{"OFREPContext", ofrep_context_fields};
inline constexpr JsonField ofrep_request_fields[] = {{"context", JsonFieldKind::object, true, &ofrep_context}};
inline constexpr JsonShape ofrep_request{"OFREPEvaluationRequest", ofrep_request_fields};

}  // namespace quennet::http_server::test_shapes
