/*
 * Implements the page's plugin commands and registers them with a dispatcher.
 * `register_page_facilities` first installs the `ChosenFiles` grant table as app state, then binds
 * each command name to an inline or task body. Page writes take two steps: `save_dialog` grants
 * the canonical file the user picked, and `write_file` or `open_file` uses that grant up after the
 * root and own-folder checks. All updater commands share one `Offers` object. `refuse` and
 * `capability_allows` decide from the configuration which plugin names the page may call.
 */
#include "framework/page/page_facilities.hpp"

#include "framework/crash/crash_report.hpp"
#include "framework/deep_link.hpp"
#include "framework/desktop/autostart.hpp"
#include "framework/desktop/window.hpp"
#include "framework/log.hpp"
#include "framework/page/file_scope.hpp"
#include "framework/process_control.hpp"
#include "framework/update/updater.hpp"
#include "util/base64.hpp"
#include "util/service_url.hpp"

#ifndef PELNIRA_WEBSITE_URL
// An empty value makes `build_options` use `kDefaultWebsiteUrl`.
#define PELNIRA_WEBSITE_URL ""
#endif
#ifndef PELNIRA_UPDATER_ENDPOINT
// An empty value means this build has no updater endpoint unless the environment supplies one, and
// `plugin:updater|enabled` then answers false.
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

// The store files only the back end uses: the device's key lives in "device.json".
constexpr std::string_view kBackEndStores[] = {"device.json"};

// Store files the page names: a plain file name inside the application's data folder, other
// than the back end's own.
std::shared_ptr<Store> open_store(Args& a) {
  // The name must be one plain file name. Empty, ".", "..", any slash or backslash and an embedded
  // NUL are refused, so the name carries no folder part. Example: "settings.json" passes and
  // "a/b.json" fails. The refusal is thrown as `ArgError`, so the page gets it as the request's
  // failure text.
  std::string path = a.text("path");
  if (path.empty() || path == "." || path == ".." || path.find('/') != std::string::npos ||
      path.find('\\') != std::string::npos || path.find('\0') != std::string::npos)
    throw ipc::ArgError{fmt::format("Not allowed to open the store `{}`: only store files of the application are allowed", path)};
  // Names kept for the back end are refused even though they pass the shape check above.
  for (auto own : kBackEndStores)
    if (path == own)
      throw ipc::ArgError{fmt::format("Not allowed to open the store `{}`: it is written only by the program", path)};
  return a.app().stores().open(path);
}

Task<Outcome> store_op(Args& a, std::string op) {
  // The store is opened before the op is looked at, so every op, even one not handled below, first
  // needs a valid path.
  auto store = open_store(a);
  // `load` only opens the store and answers null.
  if (op == "load") co_return Answer();
  if (op == "get_store") co_return Answer(json(a.text("path")));  // a store's handle is its name
  if (op == "get") {
    auto v = store->get(a.text("key"));
    // A missing key answers null, the same as a stored null.
    co_return v ? Answer(*v) : Answer();
  }
  if (op == "set") {
    // The key is read before the value, keeping argument errors in the command's reading order.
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
    // `entries` gives `[key, value]` pairs and `values` gives the values alone, in the order the
    // store lists its entries.
    for (auto& [k, v] : store->entries()) out.push_back(op == "values" ? v : json::array({k, v}));
    co_return Answer(out);
  }
  if (op == "reload" || op == "save") {
    // Saving and reloading touch the disk, so they run on the blocking pool. The capture by
    // reference holds because the coroutine waits here for the result.
    auto s = co_await a.app().runtime().run_blocking([&] { return op == "save" ? store->save() : store->reload(); });
    if (!s) co_return s.take_error();
    co_return Answer();
  }
  // An op that reaches this point is answered as an unknown command under its full name.
  co_return util::err(ipc::not_found_text("plugin:store|" + op));
}

Task<Outcome> write_log(Args& a) {
  // The level may be a text or an unsigned number. A number is turned into its decimal text and
  // read by the same parser, so 3 and "3" give the same level.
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

// The schemes the page's capability lets the opener open.
std::vector<std::string> opener_schemes(App& app) { return app.config().scope(kPageWindow, "opener").url_schemes; }

// The launcher waits a moment for the opener's verdict, so it runs on the blocking pool.
Task<Outcome> open_in_browser(Args& a, std::string url, opener::Launcher launcher) {
  // `url` and `launcher` are coroutine parameters that live in the frame, so the capture by
  // reference stays valid while the coroutine waits. The allowed schemes are read from the
  // configuration on each call.
  auto s = co_await a.app().runtime().run_blocking(
      [&] { return opener::open_url(url, opener_schemes(a.app()), launcher); });
  if (!s) co_return s.take_error();
  co_return Answer();
}

// Both open commands share one path and differ only in the key that holds the address.
Task<Outcome> open_url(Args& a, opener::Launcher launcher) { return open_in_browser(a, a.text("url"), launcher); }

Task<Outcome> shell_open(Args& a, opener::Launcher launcher) { return open_in_browser(a, a.text("path"), launcher); }

std::vector<std::filesystem::path> user_roots(App& app, const std::vector<std::filesystem::path>& configured);

// Shows the folder holding a file of the user folders in the file manager.
Task<Outcome> reveal_item(Args& a, opener::Launcher launcher, std::vector<std::filesystem::path> roots) {
  // The path must be absolute and must exist, since `canonical` fails otherwise, and it must lie
  // strictly below a root. The file manager is then opened on the file's folder, not on the file.
  auto path = a.text("path");
  roots = user_roots(a.app(), roots);
  std::error_code ec;
  std::filesystem::path p(path);
  auto target = p.is_absolute() ? std::filesystem::canonical(p, ec) : std::filesystem::path();
  if (target.empty() || ec || !file_scope::inside_any(target, roots))
    co_return util::err("Not allowed to reveal this file: only files in the home, desktop, downloads, documents and pictures folders are allowed");
  auto s = co_await a.app().runtime().run_blocking([&] { return launcher({"xdg-open", target.parent_path().string()}); });
  if (!s) co_return s.take_error();
  co_return Answer();
}

// ---- file writes: only a file the user just chose in the save dialog, once ----

std::vector<std::filesystem::path> user_roots(App& app, const std::vector<std::filesystem::path>& configured) {
  // Non-empty configured roots replace the user folders entirely and are used as given; otherwise
  // the roots are worked out from the configuration on every call.
  if (!configured.empty()) return configured;
  return file_scope::allowed_roots(app.paths().home, app.paths().config_home,
                                   app.config().scope(kPageWindow, "fs").folders);
}

// `register_page_facilities` installs `ChosenFiles` before it registers any command that reaches
// this.
ChosenFiles& chosen_files(App& app) { return app.get_state<ChosenFiles>(); }

// The canonical file a page write of `path` reaches, when the user chose it and it lies in the
// user folders and outside the program's own; the grant is used up.
util::Result<std::filesystem::path> granted_target(App& app, std::string_view path,
                                                   const std::vector<std::filesystem::path>& roots) {
  // The checks run in this order: the roots, then the program's own folders, then the grant. The
  // grant is taken last, so a write refused by an earlier check does not use it up. A write that
  // passes here uses the grant even if the open or the write fails later.
  auto target = file_scope::resolve_for_write(path, roots);
  if (!target) return target.take_error();
  if (file_scope::inside_any(*target, own_folders(app.paths())))
    return util::err("Not allowed to write this file: the program's own files are written only by the program");
  if (!chosen_files(app).take(*target))
    return util::err("Not allowed to write this file: only a file just chosen in the save dialog may be written, once");
  return target;
}

Task<Outcome> write_file(Args& a, std::vector<std::filesystem::path> roots) {
  // The path and the base64 data are read before anything else, so a bad argument fails before any
  // file work.
  auto path = a.text("path");
  auto data = bytes_arg(a, "data");
  roots = user_roots(a.app(), roots);
  // All checks and the write itself run on the blocking pool. The app goes in as a pointer, and
  // the frame's locals stay valid because the coroutine waits here.
  App* app = &a.app();
  auto s = co_await a.app().runtime().run_blocking([&]() -> util::Status {
    auto target = granted_target(*app, path, roots);
    if (!target) return target.take_error();
    auto fd = file_scope::open_for_write(*target, false);
    if (!fd) return fd.take_error();
    if (auto w = file_scope::write_all(*fd, data); !w) return w;
    return fd->close();
  });
  if (!s) co_return s.take_error();
  co_return Answer();
}

// An open file of the page: written with "plugin:fs|write", closed with "plugin:resources|close".
struct OpenFile {
  explicit OpenFile(std::shared_ptr<file_scope::Fd> f) : fd(std::move(f)) {}
  std::shared_ptr<file_scope::Fd> fd;
};

Task<Outcome> open_file(Args& a, std::vector<std::filesystem::path> roots) {
  auto path = a.text("path");
  // Missing or null options count as an empty object.
  auto options = a.opt_value("options").value_or(json::object());
  bool append = options.is_object() && options.value("append", false);
  // Any of write, append, create, createNew or truncate means writing. Example: `{"append":true}`
  // opens the file for appending, `{"create":true}` opens it emptied, and `{}` is refused below.
  bool write = options.is_object() && (options.value("write", false) || append || options.value("create", false) ||
                                       options.value("createNew", false) || options.value("truncate", false));
  // Nothing of the page may read a file, so a file opened without writing is of no use to it.
  if (!write) co_return util::err("Not allowed to open this file for reading: the page may only write the file it chose");
  roots = user_roots(a.app(), roots);
  App* app = &a.app();
  // The grant is used up by this open; later writes through the returned id need no further grant.
  auto fd = co_await a.app().runtime().run_blocking([&]() -> util::Result<std::shared_ptr<file_scope::Fd>> {
    auto target = granted_target(*app, path, roots);
    if (!target) return target.take_error();
    auto f = file_scope::open_for_write(*target, append);
    if (!f) return f.take_error();
    return std::make_shared<file_scope::Fd>(std::move(*f));
  });
  if (!fd) co_return fd.take_error();
  // The answer is the id that the resource table gives the open file, stored under the kind
  // "file".
  co_return Answer(json(a.app().get_state<ResourceTable>().add(std::make_shared<OpenFile>(*fd), "file")));
}

Task<Outcome> write_open_file(Args& a) {
  // The id must name a file opened with `plugin:fs|open` and stored in the resource table under
  // the kind "file".
  auto rid = a.u64("rid");
  auto data = bytes_arg(a, "data");
  auto file = a.app().get_state<ResourceTable>().get<OpenFile>(rid, "file");
  if (!file) co_return util::err(fmt::format("no open file with the id {}", rid));
  // The bytes go where the descriptor's mode puts them: at the end when it was opened for
  // appending. The answer is the full data length, since `write_all` succeeds only after writing
  // everything.
  auto s = co_await a.app().runtime().run_blocking([&] { return file_scope::write_all(*file->fd, data); });
  if (!s) co_return s.take_error();
  co_return Answer(json(data.size()));
}

// ---- updater ----

// The endpoint may be pointed elsewhere (a local stand-in); what is installed is still only what
// the built-in key verifies. Empty: this build does not check for updates.
std::string updater_endpoint(std::string built_in) {
  // An empty environment variable counts as unset.
  if (const char* e = std::getenv("PELNIRA_UPDATER_ENDPOINT"); e && *e) return e;
  return built_in;
}

// The program's folder and file that an update replaces: the running program's, unless set.
util::Result<std::pair<std::filesystem::path, std::string>> installed_program(const Options& opts) {
  // Both fields must be set to take effect; one alone falls back to the running program's folder
  // and file name.
  if (!opts.install_dir.empty() && !opts.program_name.empty()) return std::pair{opts.install_dir, opts.program_name};
  auto self = current_executable();
  if (!self) return self.take_error();
  return std::pair{self->parent_path(), self->filename().string()};
}

// A quit asked for stops the update's work on the blocking pool.
updater::Cancelled quit_stops(App& app) {
  return [&app] { return app.quitting(); };
}

Task<Outcome> updater_check(Args& a, std::shared_ptr<updater::Offers> offers, const Options& opts) {
  // The endpoint is a local of the frame, so the pool lambda's reference to it stays valid while
  // the coroutine waits.
  const std::string endpoint = updater_endpoint(opts.updater_endpoint);
  auto r = co_await a.app().runtime().run_blocking(
      [&] { return updater::check_blocking(endpoint, opts.version, quit_stops(a.app())); });
  if (!r) co_return r.take_error();
  // No newer version is offered: the answer is null.
  if (!*r) co_return Answer();
  const auto& u = **r;
  // Offered, but not to be installed from here: said now, before anyone asks for it.
  if (auto installed = installed_program(opts); installed)
    if (auto writable = updater::folder_writable(installed->first); !writable)
      log::warn(kUpdaterLogTarget, "[updater] version {} is offered: {}", u.version, writable.error());
  util::ordered_json out;
  // The offer is kept in the shared `Offers`, and its rid is what the download and install
  // commands later name.
  out["rid"] = offers->remember(u);
  out["version"] = u.version;
  out["currentVersion"] = u.current_version;
  // A missing date or body is sent as an explicit null, so the answer always has the same members
  // in the same order.
  out["date"] = u.date ? json(*u.date) : json(nullptr);
  out["body"] = u.body ? json(*u.body) : json(nullptr);
  // Why the last update did not stay, for the dialog that offers one again.
  const auto rolled_back = updater::last_roll_back(updater::notes_dir(a.app().paths().local_data));
  out["rolledBack"] = rolled_back ? json(*rolled_back) : json(nullptr);
  co_return Answer(out);
}

std::string rid_version(const updater::Offers& offers, uint64_t rid) {
  auto u = offers.find(rid);
  // An rid with no offer is written as "#" and the number, for example "#7".
  return u ? u->version : fmt::format("#{}", rid);
}

Task<Outcome> updater_operation(Args& a, std::shared_ptr<updater::Offers> offers, const Options& opts,
                                updater::Operation op) {
  // The rid may be a JSON integer of either signedness but must not be negative; anything else
  // fails as an argument error.
  auto rid = a.read<uint64_t>("rid", [](const json& v) -> util::Result<uint64_t> {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return util::err(fmt::format("invalid type: {}, expected u64", util::describe_type(v)));
  });
  auto installed = installed_program(opts);
  if (!installed) co_return installed.take_error();
  App& app = a.app();
  // Downloads are kept under `local_data/updates`, and the target is the installed program's
  // folder and file name.
  updater::InstallRequest base{{}, opts.updater_pubkey, app.paths().local_data / "updates", installed->first,
                               installed->second};
  base.cancelled = quit_stops(app);
  // Each progress event carries the rid so the page can match it to its offer. No length key is
  // added for "Finished", and an unknown length is sent as null. A failed emit is ignored.
  auto emit = [&app, rid](std::string_view event, std::string_view key, std::optional<uint64_t> n) {
    util::ordered_json p;
    p["rid"] = rid;
    p["event"] = event;
    if (!key.empty()) p[std::string(key)] = n ? json(*n) : json(nullptr);
    (void)app.emit("plugin:updater|progress", p);
  };
  // "Started" carries the total length when it is known, "Progress" carries the length of each
  // chunk, and "Finished" carries neither.
  updater::Progress progress{[&](std::optional<uint64_t> total) { emit("Started", "contentLength", total); },
                             [&](uint64_t chunk) { emit("Progress", "chunkLength", chunk); },
                             [&] { emit("Finished", "", std::nullopt); }};
  // Said on the pool's thread: a quit ends the program before this task would go on.
  auto r = co_await app.runtime().run_blocking([&] {
    // `base` is moved in, and `progress` is used by reference; both are valid because the
    // coroutine waits here for the result.
    auto done = updater::run_operation(*offers, op, rid, std::move(base), progress);
    // A stop caused by quitting is logged as info and other failures as errors. A success with an
    // install is logged as info, and a success without one is not logged.
    if (!done && done.error() == archive::kStoppedText)
      log::info(kUpdaterLogTarget, "[updater] update {} not installed: {}", rid_version(*offers, rid), done.error());
    else if (!done)
      log::error(kUpdaterLogTarget, "[updater] update {} not installed: {}", rid_version(*offers, rid), done.error());
    else if (*done)
      log::info(kUpdaterLogTarget, "[updater] version {} installed in {}", rid_version(*offers, rid),
                (*done)->install_dir.string());
    return done;
  });
  if (!r) co_return r.take_error();
  // A restart program is set only when something was installed. Its callback rolls back to the
  // previous version, passing the reason, and ignores the result of the roll back.
  if (*r) {
    // The restart runs the new version; when it cannot start, the previous one comes back.
    process_control::set_restart_program(
        (*r)->program, [installed = **r, notes = updater::notes_dir(app.paths().local_data)](const std::string& why) {
          (void)updater::roll_back(installed, notes, why);
        });
  }
  co_return Answer();
}


// ---- save dialog ----

Outcome save_dialog(Args& a, const std::vector<std::filesystem::path>& roots) {
  // A missing default path becomes empty, and missing filters become an empty list.
  auto default_path = a.opt_text("defaultPath").value_or("");
  auto filters = a.opt_read<std::vector<SaveFilter>>("filters", [](const json& v) -> util::Result<std::vector<SaveFilter>> {
    if (!v.is_array()) return util::err(fmt::format("invalid type: {}, expected a sequence", util::describe_type(v)));
    std::vector<SaveFilter> out;
    for (const auto& f : v) {
      // Each filter is read as a record. A non-string extension is reported through the record
      // reader, and the first error from `finish` fails the whole list.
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
  auto dialog = a.app().try_state<SaveDialog>();
  // The command fails when no `SaveDialog` state is managed.
  if (!dialog) return util::err("The save dialog is not available: no window is open");
  auto chosen = dialog->save(default_path, filters.value_or(std::vector<SaveFilter>{}));
  if (!chosen) return chosen.take_error();
  // A cancelled dialog answers null and grants nothing.
  if (!*chosen) return Answer();
  // The user's choice is what the page may write next, once.
  if (auto target = file_scope::resolve_for_write(**chosen, user_roots(a.app(), roots)))
    chosen_files(a.app()).grant(*target);
  // The chosen path is answered even when `resolve_for_write` refused it; in that case no grant is
  // made, so a later write has none to use.
  return Answer(json(**chosen));
}

// ---- the crash-report bridge: the page's own reports and breadcrumbs ----

Outcome crash_envelope(Args& a) {
  auto envelope = a.text("envelope");
  auto client = a.app().try_state<crash_report::Client>();
  if (!client) return Answer();  // crash reporting is off: nothing is sent
  auto s = client->capture_envelope(envelope);
  if (!s) return s.take_error();
  return Answer();
}

Outcome crash_breadcrumb(Args& a) {
  auto crumb = a.value("breadcrumb");
  // Anything other than an object is refused even when crash reporting is off; with reporting off,
  // a valid breadcrumb is dropped.
  if (!crumb.is_object()) return util::err(ipc::invalid_args_text("breadcrumb", a.command(), "expected an object"));
  if (auto client = a.app().try_state<crash_report::Client>()) client->add_breadcrumb(std::move(crumb));
  return Answer();
}

// ---- notifications ----

Outcome notify(Args& a, const Options& opts) {
  // A title or body that is missing or not a string counts as empty. An empty title fails before
  // the check for notification support.
  auto options = a.value("options");
  std::string title, body;
  if (options.is_object()) {
    if (auto t = options.find("title"); t != options.end() && t->is_string()) title = t->get<std::string>();
    if (auto b = options.find("body"); b != options.end() && b->is_string()) body = b->get<std::string>();
  }
  if (title.empty()) return util::err(ipc::invalid_args_text("options", a.command(), "a notification needs a title"));
  if (!opts.notify) return util::err("Desktop notifications are not available");
  opts.notify(a.app(), title, body);
  return Answer();
}

struct NotificationChannels {
  std::mutex m;
  std::vector<json> channels;
};

void add_notifications(ipc::Dispatcher& d, const Options& opts) {
  // Desktop notifications need no permission here.
  d.add_inline("plugin:notification|is_permission_granted", [](Args&) -> Outcome { return Answer(json(true)); });
  d.add_inline("plugin:notification|request_permission", [](Args&) -> Outcome { return Answer(json("granted")); });
  d.add_inline("plugin:notification|check_permissions", [](Args&) -> Outcome {
    return Answer(json{{"display", "granted"}});
  });
  // "notify" and "show" run the same body.
  for (std::string op : {"notify", "show"})
    d.add_inline("plugin:notification|" + op, [opts](Args& a) { return notify(a, opts); });
  // Shown notifications are the desktop's: none is kept pending or listed here.
  d.add_inline("plugin:notification|get_pending", [](Args&) -> Outcome { return Answer(json::array()); });
  d.add_inline("plugin:notification|get_active", [](Args&) -> Outcome { return Answer(json::array()); });
  // Nothing is kept to cancel, remove or act on.
  for (auto [op, key] : {std::pair<std::string, std::string>{"cancel", "notifications"},
                         {"remove_active", "notifications"}, {"register_action_types", "types"}})
    d.add_inline("plugin:notification|" + op, [key = key](Args& a) -> Outcome {
      // The argument is still required, so a call without it fails; its value is not used.
      a.value(key);
      return Answer();
    });
  d.add_inline("plugin:notification|register_listener", [](Args& a) -> Outcome {
    a.text("event");
    return Answer();
  });
  auto channels = std::make_shared<NotificationChannels>();
  d.add_inline("plugin:notification|create_channel", [channels](Args& a) -> Outcome {
    auto c = a.value("channel");
    // Channels are kept by id: any channel with the same id is removed first, so creating one
    // twice keeps a single entry.
    if (!c.is_object() || !c.contains("id") || !c["id"].is_string())
      return util::err(ipc::invalid_args_text("channel", a.command(), "a channel needs an id"));
    std::lock_guard l(channels->m);
    std::erase_if(channels->channels, [&](const json& e) { return e["id"] == c["id"]; });
    channels->channels.push_back(std::move(c));
    return Answer();
  });
  d.add_inline("plugin:notification|delete_channel", [channels](Args& a) -> Outcome {
    auto id = a.text("id");
    std::lock_guard l(channels->m);
    // Deleting an unknown id changes nothing and still answers null.
    std::erase_if(channels->channels, [&](const json& e) { return e["id"] == id; });
    return Answer();
  });
  d.add_inline("plugin:notification|list_channels", [channels](Args&) -> Outcome {
    std::lock_guard l(channels->m);
    // Channels are listed in the order they were last created.
    return Answer(json(channels->channels));
  });
}

// `fn` is a member function of `WindowHost`, called on the managed host. Without a host the
// command still answers null.
void add_window_op(ipc::Dispatcher& d, std::string_view op, void (WindowHost::*fn)()) {
  d.add_inline(fmt::format("plugin:window|{}", op), [fn](Args& a) -> Outcome {
    // Headless: there is no window to act on.
    if (auto host = a.app().try_state<WindowHost>()) ((*host).*fn)();
    return Answer();
  });
}
}  // namespace

std::vector<uint8_t> bytes_arg(ipc::Args& a, std::string_view key) {
  // A value that is not a string, or not standard base64, fails as an argument error under `key`.
  return a.read<std::vector<uint8_t>>(key, [](const json& v) -> util::Result<std::vector<uint8_t>> {
    if (!v.is_string()) return util::err(fmt::format("invalid type: {}, expected a string", util::describe_type(v)));
    auto bytes = util::base64_decode(v.get<std::string>());
    if (!bytes) return util::err("invalid value: the data is not standard base64");
    return std::move(*bytes);
  });
}

Options build_options() {
  Options o;
  o.version = std::string(build_version());
  // An empty build value selects `kDefaultWebsiteUrl`.
  o.website_url = std::string_view(PELNIRA_WEBSITE_URL).empty() ? std::string(kDefaultWebsiteUrl) : PELNIRA_WEBSITE_URL;
  o.updater_endpoint = PELNIRA_UPDATER_ENDPOINT;
  o.updater_pubkey = PELNIRA_UPDATER_PUBKEY;
  return o;
}

util::Result<std::string> website_url(std::string_view build_default) {
  // The environment can override the build default. Trailing slashes are removed before the check,
  // so a value that ends in "/" is checked and answered without it.
  std::string site = util::url_from_env("PELNIRA_WEBSITE_URL", build_default);
  while (!site.empty() && site.back() == '/') site.pop_back();
  if (auto s = util::check_service_url(site, "The website address"); !s) return s.take_error();
  return site;
}

bool capability_allows(const AppConfig& config, std::string_view name) {
  // Only names of the form `plugin:PLUGIN|COMMAND` are checked against the page window's
  // capability. For example, "plugin:fs|write" asks for plugin "fs" and command "write". A name
  // with no bar is not allowed.
  if (!name.starts_with("plugin:")) return false;
  auto rest = name.substr(7);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  return config.allows(kPageWindow, rest.substr(0, bar), rest.substr(bar + 1));
}

std::string refusal_text(std::string_view name) {
  return fmt::format("{} not allowed: the page's capability does not grant it", name);
}

std::optional<std::string> refuse(const AppConfig& config, std::string_view name) {
  // Names that do not start with "plugin:" are never refused here; only plugin names are judged by
  // the capability.
  if (!name.starts_with("plugin:") || capability_allows(config, name)) return std::nullopt;
  return refusal_text(name);
}

void ChosenFiles::grant(std::filesystem::path target) {
  std::lock_guard l(m_);
  auto now = std::chrono::steady_clock::now();
  // Granting the same target again replaces its entry with a fresh time. Expired grants for any
  // file are dropped at the same time, so the list does not keep old entries.
  std::erase_if(granted_, [&](const auto& g) { return g.first == target || now - g.second > kLifetime; });
  granted_.emplace_back(std::move(target), now);
}

bool ChosenFiles::take(const std::filesystem::path& target) {
  std::lock_guard l(m_);
  auto now = std::chrono::steady_clock::now();
  // The target's entry is removed whether it is fresh or expired, so a grant works once; an
  // expired grant is removed and also refused.
  for (auto it = granted_.begin(); it != granted_.end(); ++it) {
    if (it->first != target) continue;
    bool fresh = now - it->second <= kLifetime;
    granted_.erase(it);
    return fresh;
  }
  return false;
}

std::vector<std::filesystem::path> own_folders(const AppPaths& paths) {
  std::vector<std::filesystem::path> out;
  // `weakly_canonical` also works for folders that do not exist yet; an empty or failed result is
  // skipped.
  auto add = [&](const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::weakly_canonical(p, ec);
    if (!ec && !c.empty()) out.push_back(c);
  };
  add(paths.local_data);
  add(paths.log_dir);
  add(paths.runtime);
  // A non-empty `PELNIRA_SIM_ROOT` in the environment adds one more protected folder.
  if (const char* sim = std::getenv("PELNIRA_SIM_ROOT"); sim && *sim) add(sim);
  add(paths.config_home / kAppIdentifier);
  return out;
}

void register_page_facilities(ipc::Dispatcher& d, Options opts) {
  App& app = d.app();
  // `ChosenFiles` is installed only when absent, so registering again keeps the existing grants.
  if (!app.try_state<ChosenFiles>()) app.state().manage(std::make_shared<ChosenFiles>());
  register_ui_facilities(d);

  // The version is copied into the lambda at registration time.
  d.add_inline("plugin:app|version", [v = opts.version](Args&) -> Outcome { return Answer(json(v)); });
  d.add_inline("plugin:app|name", [](Args&) -> Outcome { return Answer(json("Pelnira")); });
  d.add_inline("plugin:app|identifier", [](Args&) -> Outcome { return Answer(json(kAppIdentifier)); });
  d.add_inline("plugin:app|website_url", [u = opts.website_url](Args&) -> Outcome {
    auto site = website_url(u);
    if (!site) return site.take_error();
    return Answer(json(*site));
  });
  // Where a run without a window writes the page's address: a tab that loses the program says
  // where to find the new one. Null while a window shows the page.
  d.add_inline("plugin:app|page_url_file", [](Args& a) -> Outcome {
    const Windows* windows = a.app().windows();
    // The answer is null when there is no windows object or when the run shows a window.
    if (!windows || !windows->headless()) return Answer(json(nullptr));
    return Answer(json(page_url_file(a.app().paths()).string()));
  });

  d.add_task("plugin:log|log", write_log);

  // Each store op is a task bound to its own name. `clear` and `reset`, `values` and `entries`,
  // and `reload` and `save` share code.
  for (std::string op : {"load", "get_store", "get", "set", "has", "delete", "clear", "reset", "keys", "values",
                         "entries", "length", "reload", "save"})
    d.add_task("plugin:store|" + op, [op](Args& a) { return store_op(a, op); });

  // Each window action is an inline command that does nothing when no window host is managed.
  add_window_op(d, "show", &WindowHost::show);
  add_window_op(d, "hide", &WindowHost::hide);
  add_window_op(d, "minimize", &WindowHost::minimize);
  add_window_op(d, "unminimize", &WindowHost::unminimize);
  add_window_op(d, "set_focus", &WindowHost::set_focus);
  add_window_op(d, "toggle_maximize", &WindowHost::toggle_maximize);
  add_window_op(d, "close", &WindowHost::request_close);
  add_window_op(d, "start_dragging", &WindowHost::start_dragging);

  d.add_task("plugin:opener|open_url", [l = opts.launcher](Args& a) { return open_url(a, l); });
  d.add_task("plugin:opener|reveal_item_in_dir",
             [l = opts.launcher, roots = opts.write_roots](Args& a) { return reveal_item(a, l, roots); });
  // The shell opens what the opener opens; its scope names no program, so nothing runs.
  d.add_task("plugin:shell|open", [l = opts.launcher](Args& a) { return shell_open(a, l); });
  // "execute" and "spawn" read the program only to name it in the failure; nothing is run, and a
  // missing program fails as an argument error.
  for (std::string op : {"execute", "spawn"})
    d.add_inline("plugin:shell|" + op, [](Args& a) -> Outcome {
      auto program = a.text("program");
      return util::err(fmt::format("Not allowed to run `{}`: the shell's scope names no program", program));
    });

  d.add_inline("plugin:process|exit", [](Args& a) -> Outcome {
    // A missing code exits with 0, and the 64-bit code is narrowed to int.
    auto code = a.opt_i64("code").value_or(0);
    process_control::request_exit(a.app(), static_cast<int>(code));
    return Answer();
  });
  d.add_inline("plugin:process|restart", [](Args& a) -> Outcome {
    process_control::request_restart(a.app());
    return Answer();
  });

  d.add_inline("plugin:autostart|enable", [](Args& a) -> Outcome {
    if (auto s = autostart_of(a.app())->enable(); !s) return s.take_error();
    return Answer();
  });
  d.add_inline("plugin:autostart|disable", [](Args& a) -> Outcome {
    if (auto s = autostart_of(a.app())->disable(); !s) return s.take_error();
    return Answer();
  });
  d.add_inline("plugin:autostart|is_enabled", [](Args& a) -> Outcome {
    auto on = autostart_of(a.app())->is_enabled();
    if (!on) return on.take_error();
    return Answer(json(*on));
  });

  d.add_inline("plugin:deep-link|get_current", [](Args& a) -> Outcome {
    auto links = a.app().try_state<DeepLinks>();
    // Without a `DeepLinks` state or a current link, the answer is null.
    auto current = links ? links->current() : std::nullopt;
    return current ? Answer(json(*current)) : Answer();
  });

  add_notifications(d, opts);

  d.add_inline("plugin:crash-report|envelope", crash_envelope);
  d.add_inline("plugin:crash-report|breadcrumb", crash_breadcrumb);

  // The save dialog is an inline command, so it runs on the main loop.
  d.add_inline("plugin:dialog|save", [roots = opts.write_roots](Args& a) { return save_dialog(a, roots); });
  d.add_task("plugin:fs|write_file", [roots = opts.write_roots](Args& a) { return write_file(a, roots); });
  d.add_task("plugin:fs|open", [roots = opts.write_roots](Args& a) { return open_file(a, roots); });
  d.add_task("plugin:fs|write", write_open_file);

  // One `Offers` object is shared by the check and the three install commands, so an rid from a
  // check is what they look up.
  auto offers = std::make_shared<updater::Offers>();
  d.add_inline("plugin:updater|enabled", [e = opts.updater_endpoint](Args&) -> Outcome {
    // The answer follows the environment at call time, not only the build value.
    return Answer(json(!updater_endpoint(e).empty()));
  });
  d.add_task("plugin:updater|check", [offers, opts](Args& a) { return updater_check(a, offers, opts); });
  // "download", "install" and "download_and_install" differ only in the `Operation` passed on.
  for (auto [name, op] : {std::pair{"download", updater::Operation::Download},
                          std::pair{"install", updater::Operation::Install},
                          std::pair{"download_and_install", updater::Operation::DownloadAndInstall}})
    d.add_task(fmt::format("plugin:updater|{}", name),
               [offers, opts, op = op](Args& a) { return updater_operation(a, offers, opts, op); });
}

}  // namespace pelnira::framework::page_facilities
