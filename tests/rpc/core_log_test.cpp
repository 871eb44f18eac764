#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "rpc/detail/core_log.hpp"
#include "logging/logging.hpp"
#include "runtime/rate_limited_report.hpp"
#include "runtime/time_source.hpp"
#include "file_log.hpp"
#include "logging_files.hpp"

namespace quennet::rpc {
namespace {

// The edge's log lines, as "LEVEL target message", in a file for the life of the fixture; grpc-core
// is let through down to DEBUG meanwhile, and its lines fold on time that the test moves.
class CoreLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
    fold_core_logs_on(time_);
  }
  void TearDown() override {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    fold_core_logs_on(runtime::system_time_source());
  }

  std::vector<std::string> lines() const { return log_.lines(); }
  // Moves time past the folding period and writes what it folded.
  void end_period() {
    time_->advance(runtime::folding_period);
    runtime::flush_due_reports();
  }

  std::shared_ptr<runtime::ManualTimeSource> time_ = std::make_shared<runtime::ManualTimeSource>();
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

// A stranger that fails a TLS handshake per connection makes grpc-core write a line each time, with
// what differs from one to the next in numbers, addresses and quoted values.
TEST_F(CoreLogTest, CoreLinesOfOneShapeFoldAndTheirCountIsWrittenAPeriodLater) {
  route_core_logs();
  struct Case {
    const char* name;
    std::vector<std::string> messages;  // each written at ERROR from x.cc:7, all at one instant
    std::vector<std::string> lines;     // the lines, then those written a period later
  };
  const std::string handshake = "Handshake failed with fatal error SSL_ERROR_SSL: error:";
  std::vector<std::string> burst;
  for (int index = 0; index < 1'000; ++index) {
    burst.push_back(handshake + std::to_string(0x10000000 + index * 7919) + "d:peer ipv4:127.0.0." +
                    std::to_string(index % 250) + ":" + std::to_string(40000 + index) + " name '" +
                    std::to_string(index) + "'");
  }
  std::vector<std::string> many_shapes;
  std::vector<std::string> many_shapes_lines;
  for (std::size_t shape = 0; shape < core_line_shapes + 10; ++shape) {
    many_shapes.push_back("kind " + std::string(1, static_cast<char>('a' + shape / 26)) +
                          std::string(1, static_cast<char>('a' + shape % 26)));
    if (shape <= core_line_shapes) many_shapes_lines.push_back("ERROR quennet::grpc " + many_shapes.back() + " (x.cc:7)");
  }
  many_shapes_lines.push_back("ERROR quennet::grpc kind cn (x.cc:7) (8 like it folded)");
  const std::vector<Case> cases = {
      {"a burst of one shape", burst,
       {"ERROR quennet::grpc " + burst[0] + " (x.cc:7)",
        "ERROR quennet::grpc " + burst[1] + " (x.cc:7) (998 like it folded)"}},
      {"two shapes are each reported",
       {"connect to 10.0.0.1 failed", "bad frame 3 on stream 5", "connect to 10.0.0.2 failed",
        "bad frame 4 on stream 9", "bad frame 4 on stream 11"},
       {"ERROR quennet::grpc connect to 10.0.0.1 failed (x.cc:7)", "ERROR quennet::grpc bad frame 3 on stream 5 (x.cc:7)",
        "ERROR quennet::grpc connect to 10.0.0.2 failed (x.cc:7)",
        "ERROR quennet::grpc bad frame 4 on stream 9 (x.cc:7) (1 like it folded)"}},
      {"shapes past the table share one report", many_shapes, many_shapes_lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fold_core_logs_on(time_);
    const std::size_t before = lines().size();
    for (const auto& message : c.messages) gpr_log("src/core/x.cc", 7, GPR_LOG_SEVERITY_ERROR, "%s", message.c_str());
    end_period();
    const auto written = lines();
    EXPECT_EQ(std::vector<std::string>(written.begin() + static_cast<std::ptrdiff_t>(before), written.end()), c.lines);
  }
}

// Lines of one message from two places in grpc-core are two shapes; DEBUG lines, asked for to see
// everything, are not folded.
TEST_F(CoreLogTest, CoreLinesFromTwoPlacesFoldApartAndDebugLinesAreNotFolded) {
  route_core_logs();
  for (int round = 0; round < 2; ++round) {
    gpr_log("a.cc", 1, GPR_LOG_SEVERITY_ERROR, "%s", "closed");
    gpr_log("b.cc", 1, GPR_LOG_SEVERITY_ERROR, "%s", "closed");
    gpr_log("c.cc", 1, GPR_LOG_SEVERITY_DEBUG, "%s", "trace");
  }
  end_period();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "ERROR quennet::grpc closed (a.cc:1)", "ERROR quennet::grpc closed (b.cc:1)",
                         "DEBUG quennet::grpc trace (c.cc:1)", "DEBUG quennet::grpc trace (c.cc:1)",
                         "ERROR quennet::grpc closed (a.cc:1)", "ERROR quennet::grpc closed (b.cc:1)"}));
}

}  // namespace
}  // namespace quennet::rpc
