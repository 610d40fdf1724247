#pragma once
// The program's assembly: crash reporting, the nine state objects, the framework facilities,
// the setup step and the command dispatcher, the embedded configuration, the window and the
// event loop, in that order.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "framework/page/ipc.hpp"
#include "util/result.hpp"

namespace pelnira::lib {

inline constexpr std::string_view kLogTarget = "pelnira_app_lib";

// "pelnira-app@0.23.0": computed once, on first use, and kept for the life of the process.
const std::string& release_name();

enum class RunEventKind { Ready, Exit };
struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;
};

// The run-event handler: at the loop's exit it stops the driver service and waits for it.
void on_run_event(framework::App& app, const RunEvent& event);

// Creates the nine state objects, in their fixed order, and registers them.
void register_state(framework::App& app);

// What serves the page: the address the window loads and the server that must live as long, and
// whether that server answers a request of this process's own within the patience given.
struct PageSource {
  std::string url;
  std::shared_ptr<void> server;
  std::function<util::Status(std::chrono::milliseconds patience)> answers;
};
// `on_page_served` (when set) is called once, when the page itself has first been sent.
using StartPage = std::function<util::Result<PageSource>(framework::App&, framework::ipc::Dispatcher&,
                                                         std::function<void()> on_page_served)>;

// The page server of this build.
util::Result<PageSource> start_page_server(framework::App& app, framework::ipc::Dispatcher& dispatcher,
                                           std::function<void()> on_page_served);

// Assembles and runs the program; returns the exit code once the loop has ended.
int run_program(const StartPage& start_page);

// The whole run: ends the process with the loop's exit code.
[[noreturn]] void run();

}  // namespace pelnira::lib
