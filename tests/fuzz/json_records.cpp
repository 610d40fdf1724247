// Fuzzes the strict JSON reader and every record decoder behind it: what the service answers
// and what the program's own files hold. A value that parses must write out and parse again.
#include <cstdlib>

#include "commands/device.hpp"
#include "fuzz/fuzz_support.hpp"
#include "services/app_registry.hpp"
#include "services/auth_session.hpp"
#include "services/process_monitor.hpp"
#include "services/server_node.hpp"
#include "services/server_sync.hpp"
#include "services/telemetry.hpp"
#include "util/json.hpp"

using namespace pelnira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  const std::string_view text = fuzz::as_text(data, size);
  auto parsed = util::parse_strict(text, {.allow_bom = true});
  (void)util::parse_strict(text);
  (void)services::PublicServer::list_from_json(text);
  (void)services::PublicPeer::list_from_json(text);
  (void)services::app_registry::parse_catalog_text(text);
  if (!parsed) return 0;
  const util::json& v = *parsed;

  const util::json copy = v;  // copies recurse: the reader's nesting limit keeps this bounded
  auto again = util::parse_strict(util::to_text(copy));
  if (!again) std::abort();

  (void)services::PublicServer::list_from_value(v);
  (void)services::PublicPeer::list_from_value(v);
  (void)services::PublicServer::from_json_object(v);
  (void)services::PublicPeer::from_json_object(v);
  (void)services::server_node_from_json(v);
  if (auto u = services::auth_session::SessionUser::from_json(v)) (void)util::to_text(u->to_json());
  (void)services::auth_session::DeviceSession::from_json(v);
  (void)services::telemetry::decode_beat_response(v);
  if (auto c = services::app_registry::read_catalog(v)) (void)services::app_registry::catalog_to_json(*c);
  (void)services::app_registry::read_app_entry(v);
  if (auto u = services::app_registry::read_user_apps(v)) (void)services::app_registry::user_apps_to_json(*u);
  if (auto e = services::app_registry::read_exe_paths(v)) (void)services::app_registry::exe_paths_to_json(*e);
  (void)services::process_monitor::read_app_event_payload(v);
  (void)commands::device::MeResponse::from_json(v);
  return 0;
}
