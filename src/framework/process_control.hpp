#pragma once
// Exit and restart of the whole program. A restart ends the main loop like an exit; the entry
// point then sees `restart_requested()` and replaces the process with a new start of the same
// program (`exec_self`), so the single-instance check never sees the old one still running.
#include <filesystem>
#include <functional>

#include "framework/app.hpp"
#include "util/result.hpp"

namespace pelnira::framework::process_control {

void request_exit(App& app, int code);
void request_restart(App& app);
bool restart_requested();

// After an installed update the restart starts `program` (the new version) instead; when that
// cannot be started, `on_failure` runs (it puts the previous version back) and the running
// program's own file starts again.
void set_restart_program(std::filesystem::path program, std::function<void()> on_failure);

// Runs the program's own file again with the arguments it was started with; returns only when
// that fails.
util::Status exec_self();

}  // namespace pelnira::framework::process_control
