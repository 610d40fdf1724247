#pragma once
// The tray icon and its menu, the main window's show/hide operations, the shell's native
// listeners (tunnel status, app launched and closed), the tray's disconnect and the quit sequence.
#include <chrono>
#include <string>

#include "framework/app.hpp"
#include "framework/desktop/tray.hpp"
#include "util/result.hpp"

namespace pelnira::lib {

inline constexpr const char* kTrayId = "main-tray";
inline constexpr const char* kTooltipConnected = "Pelnira \u2014 Connected";
inline constexpr const char* kTooltipDisconnected = "Pelnira \u2014 Disconnected";
inline constexpr std::chrono::nanoseconds kQuitDelay = std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);

// The tray facility registered for this run; without one, a stand-in is registered and used.
framework::Trays& trays_of(framework::App& app);

// Creates the tray "main-tray" with its menu and handlers, then registers the three listeners.
util::Status build_tray(framework::App& app);

void show_main_window(framework::App& app);
void toggle_main_window(framework::App& app);
void set_tray_connected(framework::App& app, bool connected);

// The tray host came or went. A window hidden to the tray when its host goes comes back,
// minimised, to the task bar: the one way back left to it.
void on_tray_hosted(framework::App& app, bool hosted);

void on_menu_event(framework::App& app, const std::string& item_id);
void on_tray_icon_event(framework::App& app, const framework::TrayEvent& event);

void listen_app_launched(framework::App& app);
void listen_app_closed(framework::App& app);
void listen_tunnel_status(framework::App& app, std::shared_ptr<framework::Tray> status_item_owner);
void on_tunnel_status(framework::App& app, framework::Tray& tray, const std::string& payload);

framework::Task<void> notify_app_detected(framework::App* app, std::string payload);
framework::Task<void> notify_app_closed(framework::App* app, std::string payload);

framework::Task<void> tray_disconnect(framework::App* app);
// Ends the program: "app_stop", "app-quitting", the tunnel's end when connected, the wait, exit 0.
framework::Task<void> quit_app(framework::App* app, std::chrono::nanoseconds delay = kQuitDelay);

}  // namespace pelnira::lib
