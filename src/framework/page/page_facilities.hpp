#pragma once
// The framework facilities the page calls, as reserved "plugin:<facility>|<operation>" names on
// the same dispatcher as the application's commands. The bridge lets a page call one only when
// the main window's capability in the application configuration grants it; the scopes (the
// files the page may write, the URL schemes the opener may open, the programs the shell may run)
// are enforced here, natively.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/config.hpp"
#include "framework/opener.hpp"
#include "framework/page/ipc.hpp"

namespace pelnira::framework::page_facilities {

// The website's address when the build names none.
inline constexpr std::string_view kDefaultWebsiteUrl = "https://pelnira.app";

// The window whose page the bridge serves.
inline constexpr std::string_view kPageWindow = "main";

struct Options {
  std::string version;           // "0.23.0"
  std::string website_url;       // the build's website address
  std::string updater_endpoint;  // "" : the check always answers "no update"
  std::string updater_pubkey;    // Minisign public key file, base64; "" : updates cannot be installed
  // The program folder an update replaces and the program file in it; empty: this program's own.
  std::filesystem::path install_dir;
  std::string program_name;
  opener::Launcher launcher = [](const std::vector<std::string>& argv) { return opener::spawn_checked(argv); };
  // The user folders file writes may reach; empty: the user's home, desktop, downloads,
  // documents, pictures.
  std::vector<std::filesystem::path> write_roots;
  // Shows one desktop notification for the page; none: notifications are not available.
  std::function<void(App&, const std::string& title, const std::string& body)> notify;
};

// This build's version.
std::string_view build_version();

// The values this build was configured with.
Options build_options();

// The website's base address without trailing slashes: PELNIRA_WEBSITE_URL when set (read at
// every call, as the API address is), else `build_default`; https, or http to a loopback host.
util::Result<std::string> website_url(std::string_view build_default);

// Whether the configuration grants this "plugin:<facility>|<operation>" name to the page.
bool capability_allows(const AppConfig& config, std::string_view name);
// The permission text for a name the capability does not grant.
std::string refusal_text(std::string_view name);
// How the bridge answers a "plugin:" name: the permission text when the capability does not
// grant it, else none (the dispatcher takes it).
std::optional<std::string> refuse(const AppConfig& config, std::string_view name);

// Things the page refers to by number: images, menus, tray icons, open files.
class ResourceTable {
 public:
  uint64_t add(std::shared_ptr<void> r, std::string kind) {
    std::lock_guard l(m_);
    uint64_t rid = next_++;
    items_[rid] = {std::move(kind), std::move(r)};
    return rid;
  }
  template <typename T>
  std::shared_ptr<T> get(uint64_t rid, std::string_view kind) const {
    std::lock_guard l(m_);
    auto it = items_.find(rid);
    if (it == items_.end() || it->second.first != kind) return nullptr;
    return std::static_pointer_cast<T>(it->second.second);
  }
  bool close(uint64_t rid) {
    std::lock_guard l(m_);
    return items_.erase(rid) > 0;
  }

 private:
  mutable std::mutex m_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::pair<std::string, std::shared_ptr<void>>> items_;
};

// Files the user chose in the save dialog. The page may write a file only when the dialog
// returned it a short while ago, and only once: nothing else the page names is written.
class ChosenFiles {
 public:
  static constexpr std::chrono::minutes kLifetime{10};
  void grant(std::filesystem::path target);
  // Whether `target` was granted and still is; the grant is used up.
  bool take(const std::filesystem::path& target);

 private:
  std::mutex m_;
  std::vector<std::pair<std::filesystem::path, std::chrono::steady_clock::time_point>> granted_;
};

// The program's own folders (data, logs, run-time files, stand-in state): the page never writes
// there, even a file chosen in the dialog.
std::vector<std::filesystem::path> own_folders(const AppPaths& paths);

void register_page_facilities(ipc::Dispatcher& d, Options opts = build_options());

// Bytes the page sends, as standard base64 text under `key`.
std::vector<uint8_t> bytes_arg(ipc::Args& a, std::string_view key);

// Window and web view queries, events, images, menus, the tray, paths and resources.
void register_ui_facilities(ipc::Dispatcher& d);

}  // namespace pelnira::framework::page_facilities
