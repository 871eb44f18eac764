/*
 * Drives the logging module end to end: each test installs a YAML configuration through
 * init_from_text or init_from_file, logs through loggers from get, and reads back what landed in
 * files or on the console. A logger's level and appenders come from the longest configured prefix
 * of its name, appender thresholds filter per appender and also disable levels at the logger,
 * reconfiguration reaches loggers taken earlier, and a failed init leaves the old configuration
 * working.
 */
#include "logging/logging.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quennet::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A missing file reads as no lines.
std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// A fresh directory per test; afterwards a silent configuration closes the files the test opened.
class LoggingTest : public ::testing::Test {
 protected:
  // The process id and a counter name the directory, so concurrent test processes and successive
  // tests in one process do not share files.
  void SetUp() override {
    static std::atomic<int> counter{0};
    directory_ = fs::temp_directory_path() /
                 ("quennet_logging_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(directory_);
  }

  // The EXPECT makes a failed silent configuration visible; remove_all reports into ignored
  // instead of throwing, so cleanup cannot abort the test.
  void TearDown() override {
    EXPECT_EQ(init_from_text("root: {level: off}\n", "silent.yaml"), std::nullopt);
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  // Returns a YAML entry for a file appender at two-space indent under appenders:, writing '{l}
  // {t} {m}{n}' lines to <name>.log; extra must be property lines at four-space indent.
  std::string file_appender(const std::string& name, const std::string& extra = "") const {
    return "  " + name + ":\n    kind: file\n    path: '" + (directory_ / (name + ".log")).string() +
           "'\n    encoder: {kind: pattern, pattern: '{l} {t} {m}{n}'}\n" + extra;
  }

  fs::path log_path(const std::string& name) const { return directory_ / (name + ".log"); }

  // The failure message dereferences error, which gtest evaluates only when the assertion fails,
  // that is when error holds text.
  void init(const std::string& yaml) {
    const auto error = init_from_text(yaml, "test.yaml");
    ASSERT_EQ(error, std::nullopt) << *error;
  }

  fs::path directory_;
};

// quennet::config has no entry, so quennet supplies info and [whole]; quennet::grpc_client::flush
// uses grpc_client's debug and [client] and, being additive, also quennet's [whole]; stream has no
// level, so it takes debug from grpc_client, and writes only to [stream]; quennetx matches no
// prefix and falls to root at warn.
TEST_F(LoggingTest, LongestConfiguredPrefixDecidesLevelAndAppenders) {
  init("appenders:\n" + file_appender("root") + file_appender("whole") + file_appender("client") +
       file_appender("stream") +
       "root: {level: warn, appenders: [root]}\n"
       "loggers:\n"
       "  quennet: {level: info, appenders: [whole], additive: false}\n"
       "  quennet::grpc_client: {level: debug, appenders: [client]}\n"
       "  quennet::grpc_client::stream: {appenders: [stream], additive: false}\n");

  get("quennet")->info("to whole");
  get("quennet::config")->info("config to whole");
  get("quennet::config")->debug("config debug dropped");
  get("quennet::grpc_client")->debug("client debug");
  get("quennet::grpc_client::flush")->trace("flush trace dropped");
  get("quennet::grpc_client::flush")->debug("flush debug");
  get("quennet::grpc_client::stream")->debug("stream debug inherits its level");
  get("quennetx")->info("quennetx info dropped");
  get("quennetx")->warn("quennetx is no child of quennet");
  get("other::module")->error("other error");

  EXPECT_THAT(read_lines(log_path("root")),
              ElementsAre("WARN quennetx quennetx is no child of quennet", "ERROR other::module other error"));
  // quennet is not additive: nothing below it reaches the root appender, but the client's lines
  // reach both the client's appender and quennet's.
  EXPECT_THAT(read_lines(log_path("whole")),
              ElementsAre("INFO quennet to whole", "INFO quennet::config config to whole",
                          "DEBUG quennet::grpc_client client debug", "DEBUG quennet::grpc_client::flush flush debug"));
  EXPECT_THAT(read_lines(log_path("client")),
              ElementsAre("DEBUG quennet::grpc_client client debug", "DEBUG quennet::grpc_client::flush flush debug"));
  EXPECT_THAT(read_lines(log_path("stream")),
              ElementsAre("DEBUG quennet::grpc_client::stream stream debug inherits its level"));
}

// filters sit on one appender: root lets debug through to both, and only warnings holds back debug
// and info.
TEST_F(LoggingTest, ThresholdFilterHoldsBackLowerLevelsOfItsAppenderOnly) {
  init("appenders:\n" + file_appender("all") +
       file_appender("warnings", "    filters:\n      - kind: threshold\n        level: warn\n") +
       "root: {level: debug, appenders: [all, warnings]}\n");
  const auto logger = get("quennet::relay");
  logger->debug("one");
  logger->info("two");
  logger->warn("three");
  logger->error("four");
  EXPECT_THAT(read_lines(log_path("all")), ElementsAre("DEBUG quennet::relay one", "INFO quennet::relay two",
                                                       "WARN quennet::relay three", "ERROR quennet::relay four"));
  EXPECT_THAT(read_lines(log_path("warnings")), ElementsAre("WARN quennet::relay three", "ERROR quennet::relay four"));
}

// With its only appender filtering at warn, should_log is already false for info at the logger,
// and with no appenders at all even err is disabled, despite root at trace.
TEST_F(LoggingTest, LevelBelowEveryThresholdIsDisabledAtTheLogger) {
  init("appenders:\n" + file_appender("warnings", "    filters: [{kind: threshold, level: warn}]\n") +
       "root: {level: trace, appenders: [warnings]}\n");
  EXPECT_FALSE(get("quennet::lag")->should_log(spdlog::level::info));
  EXPECT_TRUE(get("quennet::lag")->should_log(spdlog::level::warn));
  init("root: {level: trace}\n");
  EXPECT_FALSE(get("quennet::lag")->should_log(spdlog::level::err));
}

// The logger is taken before any configuration and keeps working across two inits; get hands back
// the same pointer, and the second init's debug level takes effect for it.
TEST_F(LoggingTest, LoggersObtainedEarlierFollowEachNewConfiguration) {
  const auto logger = get("quennet::bootstrap");
  init("appenders:\n" + file_appender("first") + "root: {level: info, appenders: [first]}\n");
  logger->info("to first");
  logger->debug("debug dropped");
  init("appenders:\n" + file_appender("second") + "root: {level: debug, appenders: [second]}\n");
  logger->debug("to second");
  EXPECT_EQ(get("quennet::bootstrap"), logger);
  EXPECT_THAT(read_lines(log_path("first")), ElementsAre("INFO quennet::bootstrap to first"));
  EXPECT_THAT(read_lines(log_path("second")), ElementsAre("DEBUG quennet::bootstrap to second"));
}

TEST_F(LoggingTest, FailedInitKeepsTheConfigurationInForce) {
  init("appenders:\n" + file_appender("kept") + "root: {level: info, appenders: [kept]}\n");
  const auto error = init_from_text("root: {level: loud}\n", "bad.yaml");
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(*error, HasSubstr("bad.yaml: line 1, column 15: root.level: unknown level 'loud'"));
  get("quennet::snapshot_file")->info("still here");
  EXPECT_THAT(read_lines(log_path("kept")), ElementsAre("INFO quennet::snapshot_file still here"));
}

// Both files already hold a line: the default keeps it, append: false truncates it, and the nested
// path's missing parent directory is created. flush_all makes the writes visible before reading.
TEST_F(LoggingTest, FileAppenderAppendsOrTruncatesAndCreatesDirectories) {
  const fs::path nested = directory_ / "deeper" / "nested.log";
  {
    std::ofstream existing(log_path("appended"));
    existing << "earlier line\n";
    std::ofstream truncated(log_path("truncated"));
    truncated << "earlier line\n";
  }
  init("appenders:\n" + file_appender("appended") + file_appender("truncated", "    append: false\n") +
       "  nested: {kind: file, path: '" + nested.string() + "', encoder: {kind: pattern, pattern: '{m}{n}'}}\n" +
       "root: {level: info, appenders: [appended, truncated, nested]}\n");
  get("quennet")->info("new line");
  flush_all();
  EXPECT_THAT(read_lines(log_path("appended")), ElementsAre("earlier line", "INFO quennet new line"));
  EXPECT_THAT(read_lines(log_path("truncated")), ElementsAre("INFO quennet new line"));
  EXPECT_THAT(read_lines(nested), ElementsAre("new line"));
}

// A regular file stands where a directory is needed, so opening sub.log fails; the error names the
// appender path but carries no line or column.
TEST_F(LoggingTest, UnopenableFileIsAnInitError) {
  const fs::path blocked = directory_ / "plain_file";
  std::ofstream(blocked) << "x";
  const auto error = init_from_text("appenders:\n  out: {kind: file, path: '" + (blocked / "sub.log").string() +
                                        "'}\nroot: {level: info, appenders: [out]}\n",
                                    "test.yaml");
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(*error, HasSubstr("test.yaml: appenders.out: cannot open '" + (blocked / "sub.log").string() + "'"));
}

TEST_F(LoggingTest, RollingFileRollsAtTheSizeLimitAndKeepsCountFiles) {
  init("appenders:\n  roll:\n    kind: rolling_file\n    path: '" + (directory_ / "roll.log").string() +
       "'\n    encoder: {kind: pattern, pattern: '{m}{n}'}\n    policy: {size_limit: 1 kb, count: 2}\n"
       "root: {level: info, appenders: [roll]}\n");
  const auto logger = get("quennet::grpc_client::flush");
  const std::string line(99, 'x');  // 100 bytes with the line end
  for (int index = 0; index < 35; ++index) logger->info("{}", line);
  flush_all();

  // 35 lines of 100 bytes in files of at most 1024 bytes: 10 + 10 in the rolled files, 5 in the current one
  // (the oldest 10 rolled out of the window of two).
  EXPECT_EQ(fs::file_size(directory_ / "roll.log"), 500u);
  // Rolled files take the index before the extension, and none beyond count 2 exists.
  EXPECT_EQ(fs::file_size(directory_ / "roll.1.log"), 1000u);
  EXPECT_EQ(fs::file_size(directory_ / "roll.2.log"), 1000u);
  EXPECT_FALSE(fs::exists(directory_ / "roll.3.log"));
}

// The JSON line must parse back with exactly four keys and the message restored byte for byte
// except the invalid \xFF, which comes back as the replacement sequence; time must match the local
// time with offset format.
TEST_F(LoggingTest, JsonLinesParseBackToTheMessage) {
  init("appenders:\n  json: {kind: file, path: '" + log_path("json").string() +
       "', encoder: {kind: json}}\nroot: {level: info, appenders: [json]}\n");
  const std::string awkward = "quote \" backslash \\ newline \n tab \t bell \x07 bad \xFF end";
  get("quennet::handlers")->warn("value: {}", awkward);
  const auto lines = read_lines(log_path("json"));
  ASSERT_EQ(lines.size(), 1u);
  const boost::json::object object = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(object.size(), 4u);
  EXPECT_EQ(object.at("level").as_string(), "WARN");
  EXPECT_EQ(object.at("target").as_string(), "quennet::handlers");
  EXPECT_EQ(object.at("message").as_string(),
            "value: quote \" backslash \\ newline \n tab \t bell \x07 bad \xEF\xBF\xBD end");
  EXPECT_THAT(
      std::string(object.at("time").as_string()),
      ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}"));
}

// Both messages reach stdout, while the stderr appender's error threshold lets only the error
// through.
TEST_F(LoggingTest, ConsoleAppenderWritesToTheChosenStream) {
  init(
      "appenders:\n"
      "  out: {kind: console, encoder: {kind: pattern, pattern: 'out {l} {t} {m}{n}'}}\n"
      "  err: {kind: console, stream: stderr, encoder: {kind: pattern, pattern: 'err {l} {m}{n}'},"
      " filters: [{kind: threshold, level: error}]}\n"
      "root: {level: info, appenders: [out, err]}\n");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  get("quennet")->info("hello {}", 7);
  get("quennet")->error("failed");
  const std::string standard_output = ::testing::internal::GetCapturedStdout();
  const std::string standard_error = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(standard_output, "out INFO quennet hello 7\nout ERROR quennet failed\n");
  EXPECT_EQ(standard_error, "err ERROR failed\n");
}

// The same path is first missing, then written with a bad key, then with a valid file; each
// std::ofstream temporary is closed at the end of its statement, so the file is complete before
// init_from_file reads it. The size limit is 1048576 bytes, so one byte more is refused, and a
// directory is refused as not a regular file.
TEST_F(LoggingTest, InitFromFileReportsWhyTheFileCannotBeUsed) {
  const fs::path missing = directory_ / "logging.yaml";
  auto error = init_from_file(missing);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "cannot read logging file '" + missing.string() + "': No such file or directory");

  error = init_from_file(directory_);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "cannot read logging file '" + directory_.string() + "': not a regular file");

  const fs::path huge = directory_ / "huge.yaml";
  std::ofstream(huge).close();
  fs::resize_file(huge, 1024 * 1024 + 1);
  error = init_from_file(huge);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "cannot read logging file '" + huge.string() + "': larger than 1048576 bytes");

  std::ofstream(missing) << "root:\n  level: info\n  apenders: []\n";
  error = init_from_file(missing);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, missing.string() +
                        ": line 3, column 3: root.apenders: unknown key 'apenders' for the root (expected level or "
                        "appenders)");

  std::ofstream(missing) << "appenders:\n"
                         << file_appender("from_file") << "root: {level: info, appenders: [from_file]}\n";
  EXPECT_EQ(init_from_file(missing), std::nullopt);
  get("quennet")->info("read from file");
  EXPECT_THAT(read_lines(log_path("from_file")), ElementsAre("INFO quennet read from file"));
}

// Four threads log 2000 lines each while the main thread swaps between configurations a and b
// until all writers finish; because file appenders append by default, reopening a file keeps its
// earlier lines, so the two files together must hold exactly 8000 lines.
TEST_F(LoggingTest, NoLineIsLostWhileConfigurationsChangeUnderLoad) {
  const std::string first = "appenders:\n" + file_appender("a") + "root: {level: info, appenders: [a]}\n";
  const std::string second = "appenders:\n" + file_appender("b") + "root: {level: info, appenders: [b]}\n";
  init(first);
  constexpr int threads = 4;
  constexpr int lines_per_thread = 2000;
  std::vector<std::thread> writers;
  std::atomic<int> finished{0};
  for (int thread = 0; thread < threads; ++thread) {
    writers.emplace_back([&, thread] {
      const auto logger = get("quennet::thread" + std::to_string(thread));
      for (int index = 0; index < lines_per_thread; ++index) logger->info("line {}", index);
      ++finished;
    });
  }
  int rounds = 0;
  for (; finished.load() < threads; ++rounds) init(rounds % 2 == 0 ? second : first);
  // The number of swaps is recorded as a test property, as it varies with timing.
  RecordProperty("configuration_swaps", rounds);
  for (auto& writer : writers) writer.join();
  flush_all();
  EXPECT_EQ(read_lines(log_path("a")).size() + read_lines(log_path("b")).size(),
            static_cast<std::size_t>(threads * lines_per_thread));
}

}  // namespace
}  // namespace quennet::logging
