#pragma once

// The logging files that tests write, as text.

#include <filesystem>
#include <string>

namespace quennet::testing {

// For a process test: every line at info and above to standard output as "LEVEL target - message".
inline constexpr const char* console_logging_yaml = R"(appenders:
  stdout:
    kind: console
    stream: stdout
    encoder:
      kind: pattern
      pattern: "{l} {t} - {m}{n}"
root:
  level: info
  appenders: [stdout]
)";

// Every line at `level` and above to the file at `path`, as "LEVEL target message"; `append` false
// starts the file empty. `more` is appended as it is (a loggers: section, say).
inline std::string file_logging_yaml(const std::filesystem::path& path, const std::string& level, bool append = true,
                                     const std::string& more = {}) {
  return "appenders:\n  capture:\n    kind: file\n    path: '" + path.string() + "'\n" +
         (append ? "" : "    append: false\n") + "    encoder: {kind: pattern, pattern: '{l} {t} {m}{n}'}\n" +
         "root: {level: " + level + ", appenders: [capture]}\n" + more;
}

}  // namespace quennet::testing
