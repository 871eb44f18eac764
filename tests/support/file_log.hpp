#pragma once

// The program's whole logging written to a file of the test's own while the object lives, read
// back as lines "LEVEL target message". The end silences the logging and removes the file.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "logging_files.hpp"

namespace quennet::testing {

class FileLog {
 public:
  // `name` sets the file apart in the temporary directory; `level` and `append` as
  // file_logging_yaml takes them.
  FileLog(std::string_view name, const std::string& level, bool append = true) {
    static std::atomic<int> counter{0};
    path_ =
        std::filesystem::temp_directory_path() /
        ("quennet_" + std::string(name) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".log");
    auto error = logging::init_from_text(file_logging_yaml(path_, level, append), std::string(name) + ".yaml");
    EXPECT_FALSE(error) << *error;
  }
  ~FileLog() {
    (void)logging::init_from_text("root: {level: off}\n", "silent.yaml");
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  std::vector<std::string> lines() const {
    logging::flush_all();
    std::vector<std::string> read;
    std::ifstream file(path_);
    for (std::string line; std::getline(file, line);) read.push_back(line);
    return read;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quennet::testing
