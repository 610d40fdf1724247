/*
 * Registers the detect_isp task command, which answers an error to every call.
 */
#include "commands/isp.hpp"

namespace pelnira::commands::isp {

namespace {
framework::Task<framework::ipc::Outcome> detect_isp(framework::ipc::Args&) {
  co_return util::err("Not implemented");
}
}  // namespace

void register_isp_commands(framework::ipc::Dispatcher& d) { d.add_task("detect_isp", detect_isp); }

}  // namespace pelnira::commands::isp
