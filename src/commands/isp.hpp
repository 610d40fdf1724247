#pragma once
#include "framework/page/ipc.hpp"

namespace pelnira::commands::isp {

// detect_isp: not offered by this version; always fails.
void register_isp_commands(framework::ipc::Dispatcher& d);

}  // namespace pelnira::commands::isp
