/*
 * Keeps the windows of a run in a mutex-guarded list, together with the pieces every window host
 * shares: the close-request path, the adapter that presents a Window to the page facilities as a
 * WindowHost, and the check for a display. Subclasses register each window they create through
 * add; window and windows then find it by label or return a copy of the list. Without a display,
 * HeadlessWindows makes windows that only record visibility and a close hook. On its first create
 * it writes the page address to page_url_file, and it removes that file when destroyed.
 */
#include "framework/desktop/window.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "framework/store.hpp"

namespace pelnira::framework {

// Linear search under the lock: the first window with a matching label wins, so a later duplicate
// label is never found, and no match gives null.
std::shared_ptr<Window> Windows::window(std::string_view label) const {
  std::lock_guard l(m_);
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

// Returns a copy taken under the lock, so the caller can iterate while another thread adds a
// window.
std::vector<std::shared_ptr<Window>> Windows::windows() const {
  std::lock_guard l(m_);
  return windows_;
}

void Windows::add(std::shared_ptr<Window> w) {
  std::lock_guard l(m_);
  windows_.push_back(std::move(w));
}

void Window::request_close() {
  // The hook is copied out first, so it runs without the window's lock held. An empty hook or
  // false closes the window and drops close's status; true keeps it open.
  auto hook = close_hook();
  if (hook && hook(*this)) return;
  (void)close();
}

namespace {
// Shares ownership of the window, so the host keeps it alive, and every Status is discarded.
class WindowOps final : public WindowHost {
 public:
  explicit WindowOps(std::shared_ptr<Window> w) : w_(std::move(w)) {}
  void show() override { (void)w_->show(); }
  void hide() override { (void)w_->hide(); }
  void minimize() override { (void)w_->minimize(); }
  void unminimize() override { (void)w_->unminimize(); }
  void set_focus() override { (void)w_->set_focus(); }
  void toggle_maximize() override { (void)w_->toggle_maximize(); }
  void request_close() override { w_->request_close(); }
  void start_dragging() override { (void)w_->start_dragging(); }
  bool is_visible() const override { return w_->is_visible(); }
  std::optional<WindowInfo> info() const override { return w_->info(); }

 private:
  std::shared_ptr<Window> w_;
};
}  // namespace

// Position, minimized, focused and visible keep their defaults (0 and false), and scale_factor
// stays 1.0; decorated comes from decorations.
WindowInfo window_info(const WindowConfig& c) {
  WindowInfo i;
  i.width = c.width;
  i.height = c.height;
  i.fullscreen = c.fullscreen;
  i.maximized = c.maximized;
  i.decorated = c.decorations;
  i.resizable = c.resizable;
  i.maximizable = c.maximizable;
  i.minimizable = c.minimizable;
  i.closable = c.closable;
  i.always_on_top = c.always_on_top;
  i.title = c.title;
  return i;
}

std::shared_ptr<WindowHost> window_host_for(std::shared_ptr<Window> window) {
  return std::make_shared<WindowOps>(std::move(window));
}

bool display_available() {
#ifdef PELNIRA_WITH_GUI
  const char* headless = std::getenv("PELNIRA_HEADLESS");
  if (headless && std::string_view(headless) == "1") return false;
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  // With PELNIRA_HEADLESS=1 this is never reached, even when DISPLAY=:0 is set; DISPLAY="" counts
  // as unset.
  return (x && *x) || (wl && *wl);
#else
  return false;
#endif
}

std::filesystem::path page_url_file(const AppPaths& paths) { return paths.runtime / "page-url"; }

namespace {

class HeadlessWindow final : public Window {
 public:
  explicit HeadlessWindow(const WindowConfig& c) : label_(c.label), visible_(c.visible) {}
  const std::string& label() const override { return label_; }
  util::Status show() override { return set_visible(true); }
  util::Status hide() override { return set_visible(false); }
  util::Status set_focus() override { return {}; }
  util::Status minimize() override { return {}; }
  util::Status unminimize() override { return {}; }
  util::Status toggle_maximize() override { return {}; }
  util::Status close() override { return set_visible(false); }
  util::Status start_dragging() override { return {}; }
  bool is_visible() const override {
    std::lock_guard l(m_);
    return visible_;
  }
  void on_close_requested(CloseRequestHook hook) override {
    std::lock_guard l(m_);
    hook_ = std::move(hook);
  }

 protected:
  CloseRequestHook close_hook() const override {
    std::lock_guard l(m_);
    return hook_;
  }

 private:
  util::Status set_visible(bool v) {
    std::lock_guard l(m_);
    visible_ = v;
    return {};
  }
  std::string label_;
  mutable std::mutex m_;
  bool visible_;
  CloseRequestHook hook_;
};

class HeadlessWindows final : public Windows {
 public:
  explicit HeadlessWindows(AppPaths paths) : paths_(std::move(paths)) {}
  ~HeadlessWindows() override {
    if (wrote_) (void)remove_file(page_url_file(paths_));  // at the end there is no one left to tell
  }
  bool headless() const override { return true; }
  util::Result<std::shared_ptr<Window>> create(const WindowConfig& config, const std::string& url) override {
    // Only the first create writes the file, so a later window's url is never recorded.
    if (!wrote_) {
      // The address carries the page's token: only this user may read it.
      if (auto s = make_folder(paths_.runtime, 0700); !s.ok()) return s.take_error();
      if (auto s = write_file_atomic(page_url_file(paths_), url + "\n", 0600); !s.ok()) return s.take_error();
      // If either step fails, no window is made and wrote_ stays false, so the next create tries
      // again.
      wrote_ = true;
    }
    auto w = std::make_shared<HeadlessWindow>(config);
    add(w);
    return std::shared_ptr<Window>(w);
  }

 private:
  AppPaths paths_;
  bool wrote_ = false;
};

}  // namespace

std::unique_ptr<Windows> make_headless_windows(const AppPaths& paths) { return std::make_unique<HeadlessWindows>(paths); }

}  // namespace pelnira::framework
