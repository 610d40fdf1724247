#pragma once
// Exit and restart of the whole program. A restart ends the main loop like an exit; the entry
// point then sees `restart_requested()` and replaces the process with a new start of the install
// folder's program (`restart_now`), so the single-instance check never sees the old one still
// running. The program file there is what starts: never the running image, which an update may
// have replaced by then.
#include <filesystem>
#include <functional>

#include "framework/app.hpp"
#include "util/result.hpp"

namespace pelnira::framework::process_control {

void request_exit(App& app, int code);
void request_restart(App& app);
// A restart once the run has ended, asked for before its loop runs (a start that put the previous
// version of the program back, which this process is not).
void request_restart_after_run();
bool restart_requested();

// After an installed update the restart starts `program` (the new version) instead of the file
// this process was started from; when that cannot be started, `on_failure` runs with why (it puts the
// previous version back) and `program` is started again.
void set_restart_program(std::filesystem::path program, std::function<void(const std::string& why)> on_failure);

// Ends the crash monitor, then replaces this process by the install folder's program with the
// arguments this one was started with; returns only when that fails.
util::Status restart_now();

// Run first by every start: a process replaced by a restart keeps its children (the old crash
// monitor when it would not end in time, a web view's processes, a browser the opener started),
// and they are this one's now. Each is reaped when it ends, by a thread of its own that waits for
// those pids alone, never for a child this image starts.
void reap_inherited_children();

}  // namespace pelnira::framework::process_control
