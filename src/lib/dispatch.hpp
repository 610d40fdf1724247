#pragma once
// The application's command table: every command group registers its bodies here.
#include <string_view>
#include <vector>

#include "framework/page/ipc.hpp"

namespace pelnira::lib {

// The 40 application commands, in table order.
const std::vector<std::string_view>& command_names();

// Fills `d` with every command group's bodies. A name of the table whose body is not built yet
// answers a failure text saying so, rather than "not found"; those names are returned.
std::vector<std::string_view> register_commands(framework::ipc::Dispatcher& d);

// The failure text of a command whose body is not built yet.
std::string not_built_text(std::string_view name);

}  // namespace pelnira::lib
