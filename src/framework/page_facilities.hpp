#pragma once
// The framework facilities the page calls, as reserved "plugin:<facility>|<operation>" names on
// the same dispatcher as the application's commands. Only operations granted by the main
// window's capability are registered, and their scopes (the folders file writes may reach, the
// URL schemes the opener may open) are enforced here, natively.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ipc.hpp"
#include "framework/opener.hpp"

namespace pelnira::framework::page_facilities {

// The website's address when the build names none.
inline constexpr std::string_view kDefaultWebsiteUrl = "https://pelnira.app";

struct Options {
  std::string version;      // "0.23.0"
  std::string website_url;  // the build's website address
  std::string updater_endpoint;  // "" : the check always answers "no update"
  std::string updater_pubkey;    // Minisign public key file, base64; "" : updates cannot be installed
  // The program folder an update replaces and the program file in it; empty: this program's own.
  std::filesystem::path install_dir;
  std::string program_name;
  opener::Launcher launcher = opener::spawn_detached;
  // Where file writes may go; empty: the user's home, desktop, downloads, documents, pictures.
  std::vector<std::filesystem::path> write_roots;
};

// This build's version.
std::string_view build_version();

// The values this build was configured with.
Options build_options();

// The website's base address without trailing slashes: PELNIRA_WEBSITE_URL when set (read at
// every call, as the API address is), else `build_default`; https, or http to a loopback host.
util::Result<std::string> website_url(std::string_view build_default);

// Whether the capability grants this "plugin:..." name to the page.
bool capability_allows(std::string_view name);
// The answer for a "plugin:..." name nothing handles: a permission text when the capability does
// not grant it, else "Command {} not found".
std::string refusal_text(std::string_view name);

void register_page_facilities(ipc::Dispatcher& d, Options opts = build_options());

}  // namespace pelnira::framework::page_facilities
