// What a flag with a large allow-list keeps resident in the store. Loads N flags, each with one IN
// condition over 6,500 short texts, the way the update stream stores them (wire bytes decoded into
// the message, the message handed to the store, which builds the engine model), and prints per
// flag the bytes the allocator holds for them and the growth of the resident set, against the
// list's size on the wire. Run in a Release build:
//   quennet_large_list_bench [flag count, default 200] [settle seconds, default 3]
//
// Figures are taken with the allocator and settings the program itself uses; the resident set is
// read again after a few seconds, because jemalloc returns freed pages only after its decay.

#include <jemalloc/jemalloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handlers/flag_conversion.hpp"
#include "proto/codec.hpp"
#include "state/feature_store.hpp"

// The program's own jemalloc settings (src/main/allocator_settings.cpp), which the bench cannot
// link in.
extern "C" {
// NOLINTNEXTLINE: the name and type jemalloc looks for.
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,oversize_threshold:131072,dirty_decay_ms:1000,muzzy_decay_ms:0";
}

namespace {

using namespace quennet;

constexpr int texts_per_list = 6'500;

// A JSON array of distinct user ids, different for every flag.
std::string allow_list(int flag) {
  std::string list = "[";
  for (int index = 0; index < texts_per_list; ++index) {
    if (index > 0) list += ',';
    list += "\"u" + std::to_string(flag * texts_per_list + index + 100'000) + "\"";
  }
  list += ']';
  return list;
}

std::string encoded_flag(int flag) {
  corvel::FeatureFull feature;
  feature.id = "id-" + std::to_string(flag);
  feature.key = "allow-list-" + std::to_string(flag);
  feature.team_id = "team-bench";
  feature.feature_type = "Simple";
  feature.active = true;
  feature.kill_switch_enabled = true;
  corvel::RuleCondition condition;
  condition.context_key = "user_id";
  condition.operator_ = "IN";
  condition.value = allow_list(flag);
  corvel::RuleGroup group;
  group.logic_operator = "AND";
  group.conditions.push_back(std::move(condition));
  corvel::StageCriterionFull criterion;
  criterion.priority = 1;
  criterion.variant_selection_mode = "SPECIFIC_VARIANT";
  criterion.selected_variant_control = "on";
  criterion.rule_groups.push_back(std::move(group));
  corvel::FeatureStageFull stage;
  stage.environment_id = "production";
  stage.enabled = true;
  stage.criterias.push_back(std::move(criterion));
  feature.stages.push_back(std::move(stage));
  feature.variants.push_back({"on", "true"});
  std::string bytes;
  corvel::encode(feature, bytes);
  return bytes;
}

std::uint64_t allocated_bytes() {
  std::uint64_t epoch = 1;
  std::size_t size = sizeof epoch;
  mallctl("epoch", &epoch, &size, &epoch, size);
  std::size_t allocated = 0;
  size = sizeof allocated;
  if (mallctl("stats.allocated", &allocated, &size, nullptr, 0) != 0) return 0;
  return allocated;
}

std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int flag_count = argc > 1 ? std::atoi(argv[1]) : 200;
  const int settle_seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (flag_count <= 0 || settle_seconds < 0) {
    std::fprintf(stderr, "usage: %s [flag count] [settle seconds]\n", argv[0]);
    return 2;
  }

  std::vector<std::string> wire;
  wire.reserve(flag_count);
  for (int flag = 0; flag < flag_count; ++flag) wire.push_back(encoded_flag(flag));
  const double list_wire_bytes = static_cast<double>(allow_list(0).size());

  state::MappedFeatureCache store(static_cast<std::uint64_t>(flag_count) * 2, &handlers::build_flag_definition);
  std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
  const std::uint64_t allocated_before = allocated_bytes();
  const std::uint64_t resident_before = resident_bytes();

  for (const std::string& bytes : wire) {
    auto decoded = corvel::decode<corvel::FeatureFull>(std::string_view(bytes));
    if (!decoded) {
      std::fprintf(stderr, "a flag did not decode\n");
      return 1;
    }
    store.cache_feature(std::make_shared<const corvel::FeatureFull>(std::move(decoded).value()));
  }

  auto per_flag = [&](std::uint64_t after, std::uint64_t before) {
    return (static_cast<double>(after) - static_cast<double>(before)) / flag_count;
  };
  const double allocated_now = per_flag(allocated_bytes(), allocated_before);
  const double resident_now = per_flag(resident_bytes(), resident_before);
  std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
  const double allocated_later = per_flag(allocated_bytes(), allocated_before);
  const double resident_later = per_flag(resident_bytes(), resident_before);

  std::printf("%d flags, each with an IN list of %d texts, %.0f bytes on the wire\n", flag_count, texts_per_list,
              list_wire_bytes);
  std::printf("%-28s %12s %8s\n", "per flag", "bytes", "x list");
  std::printf("%-28s %12.0f %8.2f\n", "allocated, at once", allocated_now, allocated_now / list_wire_bytes);
  std::printf("%-28s %12.0f %8.2f\n", "resident, at once", resident_now, resident_now / list_wire_bytes);
  std::printf("%-28s %12.0f %8.2f\n", "allocated, after settling", allocated_later, allocated_later / list_wire_bytes);
  std::printf("%-28s %12.0f %8.2f\n", "resident, after settling", resident_later, resident_later / list_wire_bytes);
  return store.count_team("team-bench") == static_cast<std::uint64_t>(flag_count) ? 0 : 1;
}
