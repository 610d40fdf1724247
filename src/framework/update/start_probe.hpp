#pragma once
// Whether a program starts on this machine, asked before an update puts it in place of the running
// one: the updater runs the new program once with `kVariable` set to "1", and a program so started
// only writes its version on standard output and ends, before it reads anything, claims anything
// or starts anything. An environment variable rather than an argument: the program takes no
// options of its own from its command line (a second launch hands its arguments to the running
// instance as they are), and nothing the user or a link passes can then make it a probe; the
// variable is set for that one child only, and the dotenv file is read after it is looked at.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace pelnira::framework::start_probe {

inline constexpr std::string_view kVariable = "PELNIRA_START_PROBE";
// How long the new program may take to answer (a loaded machine, a large debug build).
inline constexpr std::chrono::milliseconds kPatience{15'000};

// Whether this process was started to answer a probe.
bool requested();
// The answer: `version` and a line feed on standard output. The process's exit code.
int answer(std::string_view version);

// Runs `program` as a probe (standard input from /dev/null, nothing of ours but its outputs, this
// environment with `kVariable` set) and waits at most `patience` for it to end: the first line it
// wrote when it ended with status 0. Otherwise why not, with what it wrote on its error output (a
// missing library, say); a program still running at the end is killed.
util::Result<std::string> run(const std::filesystem::path& program, std::chrono::milliseconds patience = kPatience);

}  // namespace pelnira::framework::start_probe
