/*
 * Registers the operations a web page may call on the application with an IPC dispatcher, and
 * keeps them to a fixed allow-list of "plugin:facility|op" names. register_page_facilities is the
 * entry point: its helpers drop any name the list lacks, then bind inline bodies for quick answers
 * and task bodies for disk or network work, which goes through the runtime's run_blocking. The
 * store, log, file, opener, dialog, window, process and updater bodies read their arguments
 * through Args, check them, and return an Answer or an error. The updater check and its download
 * and install operations share one Offers object, so the rid a check returns names the update that
 * later operations act on.
 */
#include "framework/page_facilities.hpp"

#include <atomic>
#include <set>

#include "framework/autostart.hpp"
#include "framework/file_scope.hpp"
#include "framework/log.hpp"
#include "framework/process_control.hpp"
#include "framework/updater.hpp"
#include "framework/window.hpp"
#include "util/base64.hpp"
#include "util/service_url.hpp"

#ifndef PELNIRA_WEBSITE_URL
#define PELNIRA_WEBSITE_URL ""
#endif
#ifndef PELNIRA_UPDATER_ENDPOINT
#define PELNIRA_UPDATER_ENDPOINT ""
#endif
#ifndef PELNIRA_UPDATER_PUBKEY
#define PELNIRA_UPDATER_PUBKEY ""
#endif

namespace pelnira::framework::page_facilities {

namespace {
using ipc::Answer;
using ipc::Args;
using ipc::Outcome;
using util::json;

// The page's log lines carry this target.
constexpr std::string_view kPageLogTarget = "webview";
constexpr std::string_view kUpdaterLogTarget = "pelnira_app_lib::updater";

// The main window's capability: every framework operation the page may call. The shell
// facility is left out: its scope names no program, so none of its operations may run.
const std::set<std::string, std::less<>>& capability() {
  // Built once, on the first call, by an immediately invoked lambda, and read-only after that.
  // Each entry has the form "plugin:<facility>|<op>": add("log", {"log"}) gives "plugin:log|log".
  // std::less<> lets capability_allows look up a string_view without building a std::string.
  static const std::set<std::string, std::less<>> ops = [] {
    std::set<std::string, std::less<>> s;
    auto add = [&](std::string_view facility, std::initializer_list<std::string_view> names) {
      for (auto n : names) s.insert(fmt::format("plugin:{}|{}", facility, n));
    };
    add("app", {"version", "name", "identifier", "website_url"});
    add("event", {"listen", "unlisten", "emit", "emit_to"});
    add("window", {"show", "hide", "close", "minimize", "unminimize", "set_focus", "start_dragging",
                   "toggle_maximize", "is_visible", "is_minimized", "is_maximized", "is_focused", "inner_size",
                   "outer_size", "inner_position", "outer_position", "scale_factor", "title", "theme",
                   "current_monitor", "primary_monitor", "available_monitors"});
    add("autostart", {"enable", "disable", "is_enabled"});
    add("deep-link", {"get_current"});
    add("dialog", {"save"});
    add("fs", {"open", "write", "write_file"});
    add("notification", {"is_permission_granted", "request_permission", "notify", "show", "get_pending",
                         "get_active", "register_action_types", "create_channel", "list_channels"});
    add("opener", {"open_url", "reveal_item_in_dir"});
    add("process", {"exit", "restart"});
    add("store", {"load", "get_store", "get", "set", "has", "delete", "clear", "reset", "keys", "values",
                  "entries", "length", "reload", "save"});
    add("updater", {"check", "download", "install", "download_and_install"});
    add("log", {"log"});
    return s;
  }();
  return ops;
}

// Store files the page names: a plain file name inside the application's data folder.
std::shared_ptr<Store> open_store(Args& a) {
  // Rejects empty names, "." and "..", and any name holding '/', '\\' or NUL, so "settings.json"
  // opens but "a/b" or "../x" throws ArgError before the store is touched.
  std::string path = a.text("path");
  if (path.empty() || path == "." || path == ".." || path.find('/') != std::string::npos ||
      path.find('\\') != std::string::npos || path.find('\0') != std::string::npos)
    throw ipc::ArgError{fmt::format("Not allowed to open the store `{}`: only store files of the application are allowed", path)};
  return a.app().stores().open(path);
}

// op is taken by value so the coroutine frame keeps its own copy across the co_await below. The
// store is opened again on every call, so "load" has no work left beyond that open.
Task<Outcome> store_op(Args& a, std::string op) {
  auto store = open_store(a);
  if (op == "load") co_return Answer();
  if (op == "get") {
    auto v = store->get(a.text("key"));
    // A missing key gives an empty Answer, not an error.
    co_return v ? Answer(*v) : Answer();
  }
  if (op == "set") {
    auto key = a.text("key");
    store->set(key, a.value("value"));
    co_return Answer();
  }
  if (op == "has") co_return Answer(json(store->has(a.text("key"))));
  if (op == "delete") co_return Answer(json(store->remove(a.text("key"))));
  if (op == "clear" || op == "reset") {
    store->clear();
    co_return Answer();
  }
  if (op == "keys") co_return Answer(json(store->keys()));
  if (op == "length") co_return Answer(json(store->size()));
  if (op == "values" || op == "entries") {
    json out = json::array();
    // For a store holding {"a": 1}, "values" answers [1] and "entries" answers [["a", 1]].
    for (auto& [k, v] : store->entries()) out.push_back(op == "values" ? v : json::array({k, v}));
    co_return Answer(out);
  }
  if (op == "reload" || op == "save") {
    // save and reload touch the disk, so they run off the calling thread. The by-reference capture
    // relies on this frame keeping store and op alive until the awaited call returns.
    auto s = co_await a.app().runtime().run_blocking([&] { return op == "save" ? store->save() : store->reload(); });
    if (!s) co_return s.take_error();
    co_return Answer();
  }
  // Every op registered by the loop in register_page_facilities is matched above, so only an op
  // outside that list reaches this not-found error.
  co_return util::err(ipc::not_found_text("plugin:store|" + op));
}

Task<Outcome> write_log(Args& a) {
  // A level may be text or an unsigned number. A number is turned into decimal text and parsed the
  // same way, so 3 is read as "3". Any other JSON type, or text that does not parse, is an
  // invalid-value error.
  auto level = a.read<log::Level>("level", [](const json& v) -> util::Result<log::Level> {
    std::optional<log::Level> l;
    if (v.is_string()) l = log::level_from_text(v.get<std::string>());
    if (v.is_number_unsigned()) l = log::level_from_text(std::to_string(v.get<uint64_t>()));
    if (!l) return util::err(fmt::format("invalid value: {}, expected a log level", util::describe_type(v)));
    return *l;
  });
  auto message = a.text("message");
  log::write(level, kPageLogTarget, message);
  co_return Answer();
}

Task<Outcome> open_url(Args& a, opener::Launcher launcher) {
  auto url = a.text("url");
  if (auto s = opener::open_url(url, launcher); !s) co_return s.take_error();
  co_return Answer();
}

Task<Outcome> write_file(Args& a, std::vector<std::filesystem::path> roots) {
  auto path = a.text("path");
  // The data must be a JSON string holding standard base64. It is decoded here, before any path
  // check, so bad input fails without touching the disk.
  auto data = a.read<std::vector<uint8_t>>("data", [](const json& v) -> util::Result<std::vector<uint8_t>> {
    if (!v.is_string()) return util::err(fmt::format("invalid type: {}, expected a string", util::describe_type(v)));
    auto bytes = util::base64_decode(v.get<std::string>());
    if (!bytes) return util::err("invalid value: the data is not standard base64");
    return std::move(*bytes);
  });
  // With no write roots configured, the allowed roots are worked out from the home folder on each
  // call.
  if (roots.empty()) {
    const auto& home = a.app().paths().home;
    roots = file_scope::allowed_roots(home, file_scope::default_config_home(home));
  }
  auto s = co_await a.app().runtime().run_blocking(
      [&] { return file_scope::write_file(path, data, roots); });
  if (!s) co_return s.take_error();
  co_return Answer();
}

Task<Outcome> updater_check(Args& a, std::shared_ptr<updater::Offers> offers, std::string endpoint,
                            std::string version) {
  // The endpoint may be pointed elsewhere (a local stand-in); what is installed is still only
  // what the built-in key verifies.
  if (const char* e = std::getenv("PELNIRA_UPDATER_ENDPOINT"); e && *e) endpoint = e;
  // check_blocking does network work, so it runs off the calling thread.
  auto r = co_await a.app().runtime().run_blocking([&] { return updater::check_blocking(endpoint, version); });
  if (!r) co_return r.take_error();
  // An empty optional means no update is offered, and the page gets an empty Answer.
  if (!*r) co_return Answer();
  const auto& u = **r;
  util::ordered_json out;
  // remember keeps the offered update in the shared Offers and returns the rid the page passes to
  // download or install.
  out["rid"] = offers->remember(u);
  out["version"] = u.version;
  out["currentVersion"] = u.current_version;
  // Missing date or body become JSON null, so both keys always appear in the answer.
  out["date"] = u.date ? json(*u.date) : json(nullptr);
  out["body"] = u.body ? json(*u.body) : json(nullptr);
  co_return Answer(out);
}

// Used only for log text. An rid that Offers no longer knows prints as "#<rid>", so rid 7 prints
// "#7".
std::string rid_version(const updater::Offers& offers, uint64_t rid) {
  auto u = offers.find(rid);
  return u ? u->version : fmt::format("#{}", rid);
}

Task<Outcome> updater_operation(Args& a, std::shared_ptr<updater::Offers> offers, const Options& opts,
                                updater::Operation op) {
  // Accepts an unsigned number or a non-negative signed one. -1 fails with the u64 type error.
  auto rid = a.read<uint64_t>("rid", [](const json& v) -> util::Result<uint64_t> {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return util::err(fmt::format("invalid type: {}, expected u64", util::describe_type(v)));
  });
  updater::InstallRequest base{{}, opts.updater_pubkey, a.app().paths().local_data / "updates", opts.install_dir,
                               opts.program_name};
  // If either the install folder or the program name is unset, both are taken from the running
  // executable: "/opt/x/app" gives folder "/opt/x" and program "app".
  if (base.install_dir.empty() || base.program_name.empty()) {
    auto self = current_executable();
    if (!self) co_return self.take_error();
    base.install_dir = self->parent_path();
    base.program_name = self->filename().string();
  }
  App& app = a.app();
  // Each event sends {"rid", "event"} plus one optional count field. "Finished" passes an empty
  // key and so adds none. A failed emit is ignored.
  auto emit = [&app, rid](std::string_view event, std::string_view key, std::optional<uint64_t> n) {
    util::ordered_json p;
    p["rid"] = rid;
    p["event"] = event;
    if (!key.empty()) p[std::string(key)] = n ? json(*n) : json(nullptr);
    (void)app.emit("plugin:updater|progress", p);
  };
  // A 4096-byte chunk is sent as {"rid": rid, "event": "Progress", "chunkLength": 4096}. These
  // callbacks run on the blocking thread and use emit and app by reference from this frame.
  updater::Progress progress{[&](std::optional<uint64_t> total) { emit("Started", "contentLength", total); },
                             [&](uint64_t chunk) { emit("Progress", "chunkLength", chunk); },
                             [&] { emit("Finished", "", std::nullopt); }};
  auto r = co_await app.runtime().run_blocking(
      [&] { return updater::run_operation(*offers, op, rid, std::move(base), progress); });
  // A failure is logged with the version from Offers before the error goes back to the page.
  if (!r) {
    log::error(kUpdaterLogTarget, "[updater] update {} not installed: {}", rid_version(*offers, rid), r.error());
    co_return r.take_error();
  }
  // Only a result that holds an installation sets up the restart program. An empty one answers
  // without changing what a restart runs.
  if (*r) {
    log::info(kUpdaterLogTarget, "[updater] version {} installed in {}", rid_version(*offers, rid),
              (*r)->install_dir.string());
    // The restart runs the new version; when it cannot start, the previous one comes back.
    process_control::set_restart_program((*r)->program, [installed = **r] { (void)updater::roll_back(installed); });
  }
  co_return Answer();
}

Outcome save_dialog(Args& a) {
  auto default_path = a.opt_text("defaultPath").value_or("");
  // Each filter is read with RecordReader: a name, and an optional array of extension strings. A
  // non-string extension is recorded as a failure, finish returns it, and the whole filters
  // argument fails.
  auto filters = a.opt_read<std::vector<SaveFilter>>("filters", [](const json& v) -> util::Result<std::vector<SaveFilter>> {
    if (!v.is_array()) return util::err(fmt::format("invalid type: {}, expected a sequence", util::describe_type(v)));
    std::vector<SaveFilter> out;
    for (const auto& f : v) {
      util::RecordReader r(f, "DialogFilter");
      SaveFilter sf;
      sf.name = r.str("name");
      const json* exts = r.array("extensions");
      if (exts)
        for (const auto& e : *exts) {
          if (!e.is_string()) r.fail("invalid type: expected a string for field `extensions`");
          else sf.extensions.push_back(e.get<std::string>());
        }
      if (auto s = r.finish(); !s) return s.take_error();
      out.push_back(std::move(sf));
    }
    return out;
  });
  // SaveDialog state exists only while a window is open. Without it the call fails instead of
  // blocking.
  auto dialog = a.app().try_state<SaveDialog>();
  if (!dialog) return util::err("The save dialog is not available: no window is open");
  auto chosen = dialog->save(default_path, filters.value_or(std::vector<SaveFilter>{}));
  if (!chosen) return chosen.take_error();
  // A cancelled dialog gives an empty Answer. A chosen path is answered as a JSON string.
  return *chosen ? Answer(json(**chosen)) : Answer();
}

// Registers straight on the dispatcher, skipping the capability filter in
// register_page_facilities. Every op passed to it there is in the capability list.
void add_window_op(ipc::Dispatcher& d, std::string_view op, void (WindowHost::*fn)()) {
  d.add_inline(fmt::format("plugin:window|{}", op), [fn](Args& a) -> Outcome {
    // Headless: there is no window to act on.
    if (auto host = a.app().try_state<WindowHost>()) ((*host).*fn)();
    return Answer();
  });
}
}  // namespace

Options build_options() {
  Options o;
  o.version = std::string(build_version());
  // If the build gave no website address, kDefaultWebsiteUrl is used.
  o.website_url = std::string_view(PELNIRA_WEBSITE_URL).empty() ? std::string(kDefaultWebsiteUrl) : PELNIRA_WEBSITE_URL;
  o.updater_endpoint = PELNIRA_UPDATER_ENDPOINT;
  o.updater_pubkey = PELNIRA_UPDATER_PUBKEY;
  return o;
}

util::Result<std::string> website_url(std::string_view build_default) {
  // The environment may override the build default. Trailing slashes are then stripped, so a value
  // ending in "//" loses both, and the result must pass check_service_url.
  std::string site = util::url_from_env("PELNIRA_WEBSITE_URL", build_default);
  while (!site.empty() && site.back() == '/') site.pop_back();
  if (auto s = util::check_service_url(site, "The website address"); !s) return s.take_error();
  return site;
}

bool capability_allows(std::string_view name) { return capability().contains(name); }

// A granted name with no handler gets the plain not-found text. Only names outside the capability
// get the refusal.
std::string refusal_text(std::string_view name) {
  if (capability_allows(name)) return ipc::not_found_text(name);
  return fmt::format("{} not allowed: the page's capability does not grant it", name);
}

void register_page_facilities(ipc::Dispatcher& d, Options opts) {
  // Both helpers drop names the capability does not grant, so an ungranted name is never
  // registered.
  auto add_inline = [&](std::string name, ipc::Dispatcher::InlineBody body) {
    if (!capability_allows(name)) return;  // never offer what the capability does not grant
    d.add_inline(std::move(name), std::move(body));
  };
  auto add_task = [&](std::string name, ipc::Dispatcher::TaskBody body) {
    if (!capability_allows(name)) return;
    d.add_task(std::move(name), std::move(body));
  };

  add_inline("plugin:app|version", [v = opts.version](Args&) -> Outcome { return Answer(json(v)); });
  add_inline("plugin:app|name", [](Args&) -> Outcome { return Answer(json("Pelnira")); });
  add_inline("plugin:app|identifier", [](Args&) -> Outcome { return Answer(json(kAppIdentifier)); });
  // The address is computed on each call, so the environment is read again every time.
  add_inline("plugin:app|website_url", [u = opts.website_url](Args&) -> Outcome {
    auto site = website_url(u);
    if (!site) return site.take_error();
    return Answer(json(*site));
  });

  add_task("plugin:log|log", write_log);

  // Each op is copied into its lambda, which hands store_op its own copy on every call.
  for (std::string op : {"load", "get", "set", "has", "delete", "clear", "reset", "keys", "values", "entries",
                         "length", "reload", "save"})
    add_task("plugin:store|" + op, [op](Args& a) { return store_op(a, op); });

  add_window_op(d, "show", &WindowHost::show);
  add_window_op(d, "hide", &WindowHost::hide);
  add_window_op(d, "minimize", &WindowHost::minimize);
  add_window_op(d, "unminimize", &WindowHost::unminimize);
  add_window_op(d, "set_focus", &WindowHost::set_focus);
  add_window_op(d, "toggle_maximize", &WindowHost::toggle_maximize);
  add_window_op(d, "close", &WindowHost::request_close);
  add_window_op(d, "start_dragging", &WindowHost::start_dragging);

  add_task("plugin:opener|open_url", [l = opts.launcher](Args& a) { return open_url(a, l); });

  add_inline("plugin:process|exit", [](Args& a) -> Outcome {
    // A missing code means exit code 0. The 64-bit value is narrowed to int.
    auto code = a.opt_i64("code").value_or(0);
    process_control::request_exit(a.app(), static_cast<int>(code));
    return Answer();
  });
  add_inline("plugin:process|restart", [](Args& a) -> Outcome {
    process_control::request_restart(a.app());
    return Answer();
  });

  add_inline("plugin:dialog|save", save_dialog);
  add_task("plugin:fs|write_file", [roots = opts.write_roots](Args& a) { return write_file(a, roots); });
  // One Offers is shared by the check task and all three operation tasks, which lets an rid from
  // check be found by download or install.
  auto offers = std::make_shared<updater::Offers>();
  add_task("plugin:updater|check", [offers, e = opts.updater_endpoint, v = opts.version](Args& a) {
    return updater_check(a, offers, e, v);
  });
  // Each lambda holds its own copy of opts, since updater_operation reads it after this function
  // has returned.
  for (auto [name, op] : {std::pair{"download", updater::Operation::Download},
                          std::pair{"install", updater::Operation::Install},
                          std::pair{"download_and_install", updater::Operation::DownloadAndInstall}})
    add_task(fmt::format("plugin:updater|{}", name),
             [offers, opts, op](Args& a) { return updater_operation(a, offers, opts, op); });
}

}  // namespace pelnira::framework::page_facilities
