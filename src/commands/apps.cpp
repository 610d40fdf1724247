/*
 * Answers the page's app-list commands by delegating to the AppRegistryState held under "state".
 * The two reads turn registry rows into JSON. The three changes pass the calling app and the "id"
 * text to the registry and turn its status into an outcome. All five are registered as inline
 * handlers under their function names.
 */
#include "commands/apps.hpp"

#include "services/app_registry.hpp"

namespace pelnira::commands::apps {

namespace ipc = framework::ipc;
using services::app_registry::AppRegistryState;

namespace {

// A failed status becomes the command's error; success answers with an empty answer.
ipc::Outcome answer(const util::Status& st) {
  if (!st) return st.take_error();
  return ipc::Answer();
}

ipc::Outcome get_user_apps(ipc::Args& a) {
  auto state = a.state<AppRegistryState>("state");
  return ipc::Answer(services::app_registry::rows_to_json(state->user_app_rows()));
}

ipc::Outcome get_master_apps(ipc::Args& a) {
  auto state = a.state<AppRegistryState>("state");
  return ipc::Answer(services::app_registry::rows_to_json(state->master_app_rows()));
}

ipc::Outcome add_user_app(ipc::Args& a) {
  auto state = a.state<AppRegistryState>("state");
  auto id = a.text("id");
  return answer(state->add_user_app(a.app(), id));
}

ipc::Outcome remove_user_app(ipc::Args& a) {
  auto state = a.state<AppRegistryState>("state");
  auto id = a.text("id");
  return answer(state->remove_user_app(a.app(), id));
}

ipc::Outcome set_user_app_enabled(ipc::Args& a) {
  auto state = a.state<AppRegistryState>("state");
  auto id = a.text("id");
  bool enabled = a.boolean("enabled");
  return answer(state->set_user_app_enabled(a.app(), id, enabled));
}

}  // namespace

void register_apps_commands(ipc::Dispatcher& d) {
  d.add_inline("get_user_apps", get_user_apps);
  d.add_inline("get_master_apps", get_master_apps);
  d.add_inline("add_user_app", add_user_app);
  d.add_inline("remove_user_app", remove_user_app);
  d.add_inline("set_user_app_enabled", set_user_app_enabled);
}

}  // namespace pelnira::commands::apps
