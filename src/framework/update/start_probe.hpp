#pragma once
// Whether a program starts on this machine, asked before an update puts it in place of the running
// one: the updater runs the new program once with `kVariable` set to "1", and a program so started
// only tries what a start of it needs from beside it (its desktop module, its crash monitor), writes
// its version on standard output and ends, before it reads anything else, claims anything or starts
// anything more. An environment variable rather than an argument: the program takes no options of
// its own from its command line (a second launch hands its arguments to the running instance as
// they are), and nothing the user or a link passes can then make it a probe; the variable is set
// for that one child only, and the dotenv file is read after it is looked at.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace pelnira::framework::start_probe {

inline constexpr std::string_view kVariable = "PELNIRA_START_PROBE";
// The updater's process id: a probe that finds another parent (its updater ended before the probe
// could tie itself to it) ends at once.
inline constexpr std::string_view kParentVariable = "PELNIRA_START_PROBE_PARENT";
// How long the new program may take to answer (a loaded machine, a large debug build).
inline constexpr std::chrono::milliseconds kPatience{15'000};

// Whether this process was started to answer a probe.
bool requested();

// A part of a start tried by the probe: why it fails, naming the file.
using Check = std::function<util::Status()>;

// The answer. This process first ties its life to the updater's (it is killed when the updater
// ends), then runs `checks` in turn: the first that fails is said on standard error and ends the
// process with status 1; when all pass, `version` and a line feed go to standard output. The
// process's exit code.
int answer(std::string_view version, const std::vector<Check>& checks = {});

// The crash monitor beside this program, started once as the program starts it but with its
// channel already closed: one that works ends at once with status 0.
util::Status check_monitor(std::chrono::milliseconds patience = std::chrono::seconds(5));

struct Watch {
  // Told the probe's process id (its process group's too) as soon as it runs.
  std::function<void(pid_t)> started;
  // Asked while it runs: true ends it (its whole group) at once.
  std::function<bool()> cancelled;
};

// Runs `program` as a probe (standard input from /dev/null, nothing of ours but its outputs, this
// environment with `kVariable` set, a process group of its own) and waits at most `patience` for
// it to end: the first line it wrote when it ended with status 0. Otherwise why not, with what it
// wrote on its error output (a missing library, say); a program still running at the end, or when
// `watch.cancelled` says so, is killed with its group. Cancelled: `cancelled_text`.
util::Result<std::string> run(const std::filesystem::path& program, std::chrono::milliseconds patience = kPatience,
                              const Watch& watch = {}, std::string_view cancelled_text = "it was stopped");

// What tells a running probe's process group from any later one across a restart of its updater:
// the group's id, when its leader started and the boot. Empty when it cannot be read.
std::string identity(pid_t pid);
// Ends the process group that `identity` names, when it is still that group and this user's: a
// probe that an updater killed during its run left behind.
void end_left(std::string_view identity);

}  // namespace pelnira::framework::start_probe
