#pragma once
// Child tools: a program run with separate arguments (never through a shell), both outputs
// captured in full and read as UTF-8 with invalid bytes replaced, the caller waiting for the end.
// On Windows the children start without a console window.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace pelnira::platform {

struct ProcessOutput {
  // The exit code; none when the child was ended by a signal.
  std::optional<int> exit_code;
  int signal = 0;
  std::string stdout_text;
  std::string stderr_text;

  bool success() const { return exit_code && *exit_code == 0; }
  // "exit code: 1", "exit code: 0xc0000005" for a negative code, "signal: 9".
  std::string status_text() const;
};

// A run that started its program but could not wait for it fails with kind WaitFailed and this
// text before the system's message, so that a caller can tell it from a start failure.
inline constexpr std::string_view kWaitFailed = "wait failed: ";

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Fails when the program could not be started (the system's message), or when waiting for its end
  // failed (WaitFailed: kWaitFailed, then the system's message): an exit status that was never read is no success.
  virtual util::Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Starts real child processes, with this process's environment and the standard streams alone.
class ChildProcessRunner final : public ProcessRunner {
 public:
  util::Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override;
};

// Whether root alone can change what lies at the canonical path `p`: it and every folder above
// it are root's and no one else may write in them (but for a sticky folder, whose entries others
// cannot replace).
bool only_root_can_change(const std::filesystem::path& p);
// The file of `name` that a child with rights may run: found on PATH (or named with a folder),
// with its links resolved, where root alone can change it.
util::Result<std::string> root_only_program(const std::string& name);
// `ip` as a root start runs it: from where root alone can change it, as this process.
util::Result<ProcessOutput> run_network_tool_here(const std::vector<std::string>& args);

// A child started by `start`, given the write ends of the pipes it must hand the child as its
// standard output and error (they are close-on-exec here): both outputs collected in full and
// the child waited for, as `run` does.
using ChildStart = std::function<util::Result<pid_t>(int out, int err)>;
util::Result<ProcessOutput> run_started(const ChildStart& start);

// The machine's runner (on Linux the Windows tools are answered by their stand-ins).
std::shared_ptr<ProcessRunner> process_runner();

}  // namespace pelnira::platform
