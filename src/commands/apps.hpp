#pragma once
// The five user-app commands of the page: the user's list and the catalogue rows, and adding,
// removing and switching the user's apps. All run inline.
#include "framework/page/ipc.hpp"

namespace pelnira::commands::apps {

void register_apps_commands(framework::ipc::Dispatcher& d);

}  // namespace pelnira::commands::apps
