#include <string>
#include <vector>

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "rpc/detail/core_log.hpp"
#include "logging/logging.hpp"
#include "file_log.hpp"
#include "logging_files.hpp"

namespace quennet::rpc {
namespace {

// The edge's log lines, as "LEVEL target message", in a file for the life of the fixture; grpc-core
// is let through down to DEBUG meanwhile.
class CoreLogTest : public ::testing::Test {
 protected:
  void SetUp() override { gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG); }
  void TearDown() override { gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR); }

  std::vector<std::string> lines() const { return log_.lines(); }

  quennet::testing::FileLog log_{"core_log", "debug", false};
};

TEST_F(CoreLogTest, CoreLinesKeepTheirSeverityAndNameTheirSourceFile) {
  route_core_logs();
  struct Case {
    gpr_log_severity severity;
    const char* file;
    std::string line;
  };
  const std::vector<Case> cases = {
      {GPR_LOG_SEVERITY_ERROR, "src/core/tsi/ssl_transport_security.cc",
       "ERROR quennet::grpc core line 0 (ssl_transport_security.cc:42)"},
      {GPR_LOG_SEVERITY_INFO, "chttp2_transport.cc", "INFO quennet::grpc core line 1 (chttp2_transport.cc:42)"},
      {GPR_LOG_SEVERITY_DEBUG, "/abs/path/tcp_posix.cc", "DEBUG quennet::grpc core line 2 (tcp_posix.cc:42)"},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    gpr_log(cases[index].file, 42, cases[index].severity, "core line %zu", index);
  }
  std::vector<std::string> expected;
  for (const auto& test : cases) expected.push_back(test.line);
  EXPECT_EQ(lines(), expected);
}

// A line of grpc-core is filtered by the edge's levels like any other, and cannot start a line of
// its own.
TEST_F(CoreLogTest, CoreLinesObeyTheLoggingFileAndAreEscaped) {
  route_core_logs();
  auto error = logging::init_from_text(
      quennet::testing::file_logging_yaml(log_.path(), "info", true, "loggers:\n  quennet::grpc: {level: error}\n"),
      "core-log-levels.yaml");
  ASSERT_FALSE(error) << *error;
  gpr_log("a.cc", 1, GPR_LOG_SEVERITY_INFO, "%s", "dropped");
  gpr_log("b.cc", 2, GPR_LOG_SEVERITY_ERROR, "%s", "kept\nforged line");
  EXPECT_EQ(lines(), std::vector<std::string>{"ERROR quennet::grpc kept\\nforged line (b.cc:2)"});
}

}  // namespace
}  // namespace quennet::rpc
