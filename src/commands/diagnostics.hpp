#pragma once
// The diagnostics page commands: run_diagnostics (a traceroute or MTR run with progress events)
// and cancel_diagnostics.
#include "framework/page/ipc.hpp"

namespace pelnira::commands::diagnostics {

void register_diagnostics_commands(framework::ipc::Dispatcher& d);

}  // namespace pelnira::commands::diagnostics
