#include "lib/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "framework/crash/crash_report.hpp"
#include "framework/deep_link.hpp"
#include "framework/desktop/gui_module.hpp"
#include "framework/desktop/window.hpp"
#include "framework/elevation.hpp"
#include "framework/log.hpp"
#include "framework/page/page_facilities.hpp"
#include "framework/process_control.hpp"
#include "framework/single_instance.hpp"
#include "framework/state.hpp"
#include "framework/store.hpp"
#include "framework/update/updater.hpp"
#include "lib/config.hpp"
#include "lib/deep_link.hpp"
#include "lib/dispatch.hpp"
#include "lib/setup.hpp"
#include "platform/files.hpp"
#include "platform/process_runner.hpp"
#include "services/app_registry.hpp"
#include "services/auth_session.hpp"
#include "services/browser_auth.hpp"
#include "services/diagnostics.hpp"
#include "services/notifications.hpp"
#include "services/ping_monitor.hpp"
#include "services/process_monitor.hpp"
#include "services/telemetry.hpp"
#include "services/tunnel/manager.hpp"
#include "services/tunnel/wfp_callout/driver_service.hpp"
#include "services/tunnel/wfp_callout/engine.hpp"
#include "services/tunnel/wfp_callout/route_journal.hpp"
#include "util/unicode.hpp"

namespace pelnira::lib {

namespace {

namespace log = framework::log;
namespace crash_report = framework::crash_report;

// How long a second start keeps trying to hand itself over to the instance that holds the lock.
constexpr std::chrono::milliseconds kHandOverPatience{2000};
// How long the page server of a start without a window may take to answer the start itself.
constexpr std::chrono::milliseconds kAnswerPatience{15'000};

// The program a stop signal ends, while its loop runs.
std::mutex g_app_m;
framework::App* g_app = nullptr;

int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  char c = 1;
  ssize_t ignored = ::write(g_stop_pipe[1], &c, 1);  // async-signal-safe; the watcher does the rest
  (void)ignored;
}

void on_broken_pipe(int) {}

// SIGINT, SIGTERM and SIGHUP (the terminal it was started from has closed) end the program as
// the process facility's exit does. A handler rather than a blocked mask: libraries start threads
// of their own before main, which a mask set later would not cover. What read the program's
// output may have gone with the terminal: a write to it then fails rather than ending the
// program before its shutdown has taken the tunnel down (a handler, which what the program starts
// does not inherit, unlike an ignored signal).
void watch_stop_signals() {
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    char c;
    while (::read(g_stop_pipe[0], &c, 1) != 0) {
      std::lock_guard l(g_app_m);
      if (g_app) g_app->exit(0);
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  sa.sa_handler = on_broken_pipe;
  ::sigaction(SIGPIPE, &sa, nullptr);
}

// Told on the terminal only: the running instance's page address carries its token, which no
// log may hold.
void say_already_running(const framework::AppPaths& paths) {
  auto url = framework::read_file(framework::page_url_file(paths), framework::kLineFileBytes);
  std::string line = url.ok() ? util::trim(*url) : std::string();
  if (line.empty()) fmt::print("Pelnira is already running: its window is brought to the front.\n");
  else fmt::print("Pelnira is already running: open {} in a browser.\n", line);
  std::fflush(stdout);
}

// Why this start ends when the runtime folder cannot be claimed, and what to do about it.
std::string cannot_claim_text(const std::filesystem::path& folder, const std::string& why) {
  return fmt::format(
      "Pelnira cannot start: the runtime folder {} cannot be claimed safely ({}). Remove it, or set "
      "XDG_RUNTIME_DIR to a folder of your own, then start again.",
      folder.string(), why);
}

void attach_log(const framework::AppPaths& paths) {
  log::set_stdout(true);
  log::set_file(paths.log_dir / "pelnira.log");
  // The page output is installed by the page server, which carries the records to the page.
  // What the start did before there was a log: which user it became, what it gave back.
  for (const auto& line : framework::elevation::take_start_notes()) log::info(kLogTarget, "[lib] {}", line);
}

// Second launches handed over before the application is there to take them wait for it.
class SecondLaunches {
 public:
  void take(framework::Handover h) {
    std::lock_guard l(m_);
    if (app_) post(std::move(h));
    else waiting_.push_back(std::move(h));
  }
  // Null again before the application goes.
  void attach(framework::App* app) {
    std::lock_guard l(m_);
    app_ = app;
    if (app_)
      for (auto& h : waiting_) post(std::move(h));
    waiting_.clear();
  }

 private:
  void post(framework::Handover h) {
    app_->main_loop().post([app = app_, h = std::move(h)] { on_second_instance(*app, h.args, h.cwd); });
  }
  std::mutex m_;
  framework::App* app_ = nullptr;
  std::vector<framework::Handover> waiting_;
};

std::string wait_status_text(int status) {
  if (WIFSIGNALED(status)) return fmt::format("on signal {}", WTERMSIG(status));
  return fmt::format("with status {}", WEXITSTATUS(status));
}

}  // namespace

const std::string& release_name() {
  static const std::string name = std::string(config::kPackageName) + "@" + std::string(config::kVersion);
  return name;
}

void register_state(framework::App& app) {
  using namespace services;
  // Each value of the settings file has its own reader and default: one bad value is passed
  // over, the others keep theirs.
  app.stores().leave_repeated_members_to_readers("settings.json");
  auto& s = app.state();
  s.manage(std::make_shared<tunnel::TunnelManager>(std::string(tunnel::kEngineName), std::make_shared<tunnel::wfp_callout::WfpCalloutEngine>()));
  s.manage(std::make_shared<app_registry::AppRegistryState>());
  s.manage(std::make_shared<browser_auth::BrowserAuthState>());
  s.manage(std::make_shared<auth_session::AuthSession>());
  s.manage(std::make_shared<ping_monitor::PingMonitorState>());
  s.manage(std::make_shared<process_monitor::ProcessMonitorState>());
  s.manage(std::make_shared<notifications::NotificationState>());
  // Records "app_start" while it is built, so that is the first queued event of the run.
  s.manage(telemetry::TelemetryState::create());
  s.manage(std::make_shared<diagnostics::DiagnosticsState>());
}

void on_run_event(framework::App& app, const RunEvent& event) {
  if (event.kind != RunEventKind::Exit) return;
  services::tunnel::wfp_callout::stop_driver_service();
  // A refresh token the store refused earlier gets its last chance before it is gone with us.
  if (auto session = app.try_state<services::auth_session::AuthSession>(); session && !session->save_unsaved())
    log::error(services::auth_session::kLogTarget,
               "[auth] the refresh token still could not be saved at quit; the next start will be signed out");
}

int run_program(const StartPage& start_page) {
  // 1. The release name.
  const std::string& release = release_name();

  // 2. Crash reporting; in the monitor's own process nothing further runs.
  crash_report::Options crash_opts;
  crash_opts.dsn = PELNIRA_CRASH_DSN;
  crash_opts.release = release;
  crash_opts.environment = crash_report::environment_from_env();
  const auto args = crash_report::process_args();
  auto monitor_channel = crash_report::monitor_channel(args);
  if (monitor_channel) crash_opts.auto_session_tracking = false;  // the run's session is the program's
  auto crash = crash_report::Client::start(crash_opts);
  if (monitor_channel) return crash_report::serve_monitor(crash, *monitor_channel);
  crash_report::report_fatal_errors(crash);  // a fatal error is reported before the program ends

  // 3. The log, for this start and for a second one that only hands itself over.
  const framework::AppPaths paths = framework::default_paths();
  attach_log(paths);

  // 4. One instance per user: a second start hands over its arguments and ends here, before it has
  // used anything of the program's folder.
  SecondLaunches launches;
  auto instance = framework::SingleInstance::claim(
      paths.runtime, [&launches](framework::Handover h) { launches.take(std::move(h)); });
  if (instance.ok() && !(*instance)->primary()) {
    // Another instance holds the lock. Whether or not it takes our start, this process ends here:
    // a second loop would overwrite the first one's page address and stop the driver service
    // that the first one uses when it exits.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    framework::Handover h{args, cwd.string()};
    auto handed = (*instance)->hand_over_patiently(h, kHandOverPatience);
    if (handed.ok()) {
      say_already_running(paths);
      // What the running instance would not take, the one who started this one is told.
      for (const auto& refused : *handed) fmt::print(stderr, "{}\n", refused);
      return handed->empty() ? 0 : 1;
    }
    log::error(kLogTarget, "[lib] another instance is running but did not take this start: {}", handed.error());
    return 1;
  }
  if (!instance.ok()) {
    // Never run beside another instance unseen: without the claim a second start would take the
    // first one's page address and host routes.
    const std::string said = cannot_claim_text(paths.runtime, instance.error());
    log::error(kLogTarget, "[lib] {}", said);
    fmt::print(stderr, "{}\n", said);
    std::fflush(stderr);
    return 1;
  }

  // Only the one running instance gets here, and only it may put the program's folder right,
  // before anything opens the folder's other files: an update cut off half way (the program
  // killed during its swap) is undone, and an update's version whose start before this one did
  // not come up is rolled back. The previous version is then on the disk, but this process is the
  // other one: the folder's program starts again in its place. An update's version starting for
  // the first time keeps its previous version until it has come up.
  const auto install_dir = paths.executable.parent_path();
  const auto notes = framework::updater::notes_dir(paths.local_data);
  const auto at_start = framework::updater::settle_at_start(install_dir, notes);
  if (at_start == framework::updater::AtStart::StartAgain) {
    framework::process_control::request_restart_after_run();
    return 0;
  }

  // 5. The crash monitor beside the program; without it crash reporting goes on without the
  // monitor, as it does once a monitor has ended.
  (void)crash_report::start_monitor(crash, [](int status) {
    log::warn(kLogTarget, "[crash] the crash monitor ended {}; crashes are not reported for the rest of this run",
              wait_status_text(status));
  });

  // 6. The application, on the GTK loop when there is a display to show the window on. The
  // desktop module is opened only with a display (without one nothing of it is mapped); then the
  // window is the module's, and one that cannot be opened is a start that cannot make its window.
  if (const auto& opened = framework::gui::open(); !opened.ok())
    framework::fatal("the window cannot be created: " + opened.error());
  framework::AppOptions opts;
  opts.paths = paths;
  const framework::gui::Facilities* desktop = framework::gui::facilities();
  bool gui = false;
  if (desktop) {
    opts.main_loop = desktop->make_main_loop();
    gui = opts.main_loop != nullptr;
  }
  framework::App app(std::move(opts));
  launches.attach(&app);
  struct Detach {
    SecondLaunches& launches;
    ~Detach() { launches.attach(nullptr); }
  } detach{launches};
  framework::ipc::Dispatcher dispatcher(app);

  // 7. The nine state objects.
  register_state(app);
  app.state().manage(crash);  // for the page's crash-report user

  // 8. What the page may call of the framework (store, opener, process, dialog, file writes,
  // updater), each bounded by the main window's capability.
  auto links = std::make_shared<framework::DeepLinks>();
  // A program started by its scheme's link holds that link from the start.
  if (auto link = deep_link_of(args, {std::string(kDeepLinkScheme)})) links->set_current({*link});
  app.state().manage(links);
  auto facilities = framework::page_facilities::build_options();
  facilities.notify = [](framework::App& a, const std::string& title, const std::string& body) {
    services::notifications::notify(a, title, body);
  };
  framework::page_facilities::register_page_facilities(dispatcher, std::move(facilities));

  // A write that a kill cut short left its temporary file beside the file it was replacing, in
  // any folder the program (or a stand-in) writes so.
  for (const auto& folder : {app.paths().local_data, app.paths().runtime}) framework::remove_write_temporaries(folder);
  for (const auto& folder : platform::own_folders()) framework::remove_write_temporaries(folder);
  // What a run before this one added to the system's routing and could not take back goes before
  // anything is added: with the claim on the folder won, no live run holds those routes.
  auto routes = std::make_shared<services::tunnel::wfp_callout::RouteJournal>(app.paths().runtime / "routes.json");
  routes->undo_left(*platform::process_runner());
  app.state().manage(routes);

  // 9. The command dispatcher (the setup step runs at the ready event below).
  register_commands(dispatcher);

  // 10. The embedded configuration, on its own thread with a large stack.
  app.set_config(config::build_on_thread());

  // 11. The page server and the window host. An update's version on trial has come up once its
  // setup step is done and its page can be had: with a window, once the window's first page has
  // been served; without one, once its bridge answers, whether or not a browser ever opens the
  // page. Its previous version goes then.
  const bool on_trial = at_start == framework::updater::AtStart::OnTrial;
  std::atomic<int> before_up{on_trial ? 2 : 0};
  auto one_step_up = [&app, &before_up, install_dir, notes] {
    if (before_up.fetch_sub(1) == 1)
      boost::asio::post(app.runtime().blocking_pool(),
                        [install_dir, notes] { framework::updater::came_up(install_dir, notes); });
  };
  auto page = start_page(app, dispatcher, gui ? std::function<void()>(one_step_up) : nullptr);
  if (!page.ok()) framework::fatal(page.error());
  if (gui) app.set_windows(desktop->make_windows());
  if (!gui) app.set_windows(framework::make_headless_windows(app.paths()));

  {
    std::lock_guard l(g_app_m);
    g_app = &app;
  }
  watch_stop_signals();

  // 12. When the loop is ready: the configured windows, then the setup step, before anything else.
  app.main_loop().post([&app, desktop, gui, on_trial, url = page->url, answers = page->answers, one_step_up] {
    for (const auto& w : app.config().windows) {
      if (!w.create) continue;
      auto created = app.windows()->create(w, url);
      if (!created.ok()) framework::fatal(fmt::format("Failed to setup app: {}", created.error()));
    }
    auto main = app.get_window("main");
    if (main && !app.windows()->headless()) {
      // The page's window operations and save dialog act on the main window.
      app.state().manage<framework::WindowHost>(framework::window_host_for(main));
      if (desktop) app.state().manage<framework::SaveDialog>(desktop->make_save_dialog(main->native_handle()));
    }
    // Either way the log says where the page is (scripts/run waits for one of these lines).
    if (app.windows()->headless())
      log::info(kLogTarget, "[lib] no display: page address written to {}",
                framework::page_url_file(app.paths()).string());
    else
      log::info(kLogTarget, "[lib] the page shows in the program's window");
    auto s = setup_app(app);
    if (!s.ok()) framework::fatal(fmt::format("Failed to setup app: {}", s.error()));
    on_run_event(app, {RunEventKind::Ready});
    one_step_up();
    if (on_trial && !gui)
      boost::asio::post(app.runtime().blocking_pool(), [answers, one_step_up] {
        if (auto s = answers(kAnswerPatience); s) one_step_up();
        else log::warn(kLogTarget, "[lib] the page server does not answer ({}): this start has not come up", s.error());
      });
  });
  int code = app.main_loop().run();
  on_run_event(app, {RunEventKind::Exit, code});
  {
    std::lock_guard l(g_app_m);
    g_app = nullptr;
  }
  app.runtime().shutdown();
  app.set_windows(nullptr);
  crash->close();
  return code;
}

void run() {
  // Before this image starts a child of its own: what a restart handed over goes when it ends.
  framework::process_control::reap_inherited_children();
  int code = run_program(start_page_server);
  // A restart asked for through the process facility: this run has ended whole (its instance
  // lock and page address are gone), so the install folder's program starts in this process.
  if (framework::process_control::restart_requested()) {
    auto s = framework::process_control::restart_now();
    log::error(kLogTarget, "[lib] {}", s.error());
  }
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace pelnira::lib
