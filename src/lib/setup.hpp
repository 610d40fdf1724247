#pragma once
// The once-per-launch setup step, run on the main thread when the loop is ready, right after
// the window "main" was created. It waits for none of the background work it starts.
#include "framework/app.hpp"
#include "util/result.hpp"

namespace pelnira::lib {

util::Status setup_app(framework::App& app);

framework::Task<void> emit_startup_auth_state(framework::App* app);
framework::Task<void> start_process_monitor_on_launch(framework::App* app);

// A close request on the main window hides it to the tray; the program goes on running. Where
// no tray host shows the icon there would be no way back to a hidden window: it is minimised
// instead, and stays in the task bar.
bool on_main_window_close_requested(framework::App& app, framework::Window& window);

}  // namespace pelnira::lib
