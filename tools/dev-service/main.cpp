// pelnira-dev-service: the stand-in service as a program, for the page tests and a first run.
//   pelnira-dev-service [--listen 127.0.0.1:PORT] [--scenario FILE] [--port-file FILE]
//                       [--data-dir DIR] [--relay HOST:PORT,INTERFACE]
//                       [--update-package FILE --update-version V [--update-tamper]]
// With an update package, the updater's endpoint offers it, signed with the stand-in's test key.
// --data-dir keeps the sign-ins and the enrolled device key in DIR across restarts. --relay lists
// a local wireguard-go relay (its interface INTERFACE, reached at HOST:PORT) first among the
// servers. The device's enrolled key is admitted with `wg` (which needs root) on that relay and
// on every relay that the scenario's servers name by `relayInterface`.
// Prints "pelnira-dev-service listening on http://HOST:PORT" and serves until SIGINT/SIGTERM.
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dev-service/dev_service.hpp"
#include "framework/store.hpp"
#include "platform/process_runner.hpp"
#include "util/unicode.hpp"

using pelnira::dev_service::DevService;
using pelnira::dev_service::Scenario;

namespace {

// `wg ARGS...`: what it printed, trimmed.
pelnira::util::Result<std::string> wg(const std::vector<std::string>& args) {
  pelnira::platform::ChildProcessRunner runner;
  auto r = runner.run("wg", args);
  if (!r.ok()) return r.take_error();
  if (!r->success())
    return pelnira::util::err(fmt::format("wg {}: {}", r->status_text(), pelnira::util::trim(r->stderr_text)));
  return pelnira::util::trim(r->stdout_text);
}

// Lists the relay at `spec` ("HOST:PORT,INTERFACE") as the first server.
pelnira::util::Status list_relay(const std::string& spec, Scenario& scenario) {
  auto comma = spec.find(',');
  if (comma == std::string::npos || comma == 0 || comma + 1 == spec.size())
    return pelnira::util::err("--relay wants HOST:PORT,INTERFACE");
  const std::string endpoint = spec.substr(0, comma), ifname = spec.substr(comma + 1);
  auto public_key = wg({"show", ifname, "public-key"});
  if (!public_key.ok()) return pelnira::util::err("the relay's key: " + public_key.error());
  scenario.add_local_relay(endpoint, *public_key, ifname);
  return {};
}

// Admits each key the device enrolls on every relay of this machine, at the device's address in
// that relay's tunnel; the key it replaces goes.
pelnira::dev_service::EnrollHook admit_on(std::vector<pelnira::dev_service::RelayOnHost> relays) {
  return [relays = std::move(relays)](const std::string& key, const std::string& previous) {
    for (const auto& relay : relays) {
      if (!previous.empty()) (void)wg({"set", relay.interface, "peer", previous, "remove"});
      auto set = wg({"set", relay.interface, "peer", key, "allowed-ips", relay.client_address + "/32"});
      if (!set.ok())
        fmt::print(stderr, "pelnira-dev-service: the relay {} did not take the device's key: {}\n", relay.interface, set.error());
      else fmt::print("pelnira-dev-service: the relay {} admits the enrolled device\n", relay.interface);
    }
    std::fflush(stdout);
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string scenario_file, port_file, update_package, update_version, data_dir, relay;
  bool update_tamper = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        fmt::print(stderr, "{} needs a value\n", a);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") listen = next();
    else if (a == "--scenario") scenario_file = next();
    else if (a == "--port-file") port_file = next();
    else if (a == "--data-dir") data_dir = next();
    else if (a == "--relay") relay = next();
    else if (a == "--update-package") update_package = next();
    else if (a == "--update-version") update_version = next();
    else if (a == "--update-tamper") update_tamper = true;
    else {
      fmt::print(stderr, "usage: {} [--listen HOST:PORT] [--scenario FILE] [--port-file FILE] [--data-dir DIR] "
                 "[--relay HOST:PORT,INTERFACE] [--update-package FILE --update-version V [--update-tamper]]\n", argv[0]);
      return 2;
    }
  }
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    fmt::print(stderr, "--listen wants HOST:PORT\n");
    return 2;
  }
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  try {
    port = std::stoi(listen.substr(colon + 1));
  } catch (...) {
    port = -1;
  }
  if (port < 0 || port > 65535) {
    fmt::print(stderr, "bad port in --listen {}\n", listen);
    return 2;
  }

  Scenario scenario = Scenario::demo();
  if (!scenario_file.empty()) {
    auto s = Scenario::from_file(scenario_file);
    if (!s.ok()) {
      fmt::print(stderr, "{}\n", s.error());
      return 2;
    }
    scenario = std::move(*s);
  }

  if (!relay.empty()) {
    if (auto listed = list_relay(relay, scenario); !listed.ok()) {
      fmt::print(stderr, "{}\n", listed.error());
      return 2;
    }
  }
  auto relays = scenario.relays_on_host();

  // Block the stop signals before any thread starts, then wait for one of them here.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  DevService svc(std::move(scenario));
  if (!data_dir.empty()) {
    if (auto kept = svc.keep_state_in(data_dir); !kept.ok())
      fmt::print(stderr, "pelnira-dev-service: starting without the kept sign-ins: {}\n", kept.error());
  }
  if (!relays.empty()) svc.on_enroll(admit_on(std::move(relays)));
  if (auto st = svc.start(host, static_cast<uint16_t>(port)); !st.ok()) {
    fmt::print(stderr, "{}\n", st.error());
    return 1;
  }
  if (!update_package.empty()) {
    // As large as an update may be.
    auto bytes = pelnira::framework::read_file(update_package, size_t{1} << 30);
    if (!bytes.ok() || update_version.empty()) {
      fmt::print(stderr, "--update-package needs a readable file and --update-version\n");
      return 2;
    }
    // A few seconds for a package of any size, so a watcher sees the progress move.
    svc.offer_update(update_version, std::move(*bytes), update_tamper, std::chrono::milliseconds(100));
  }
  if (!port_file.empty()) {
    if (auto w = pelnira::framework::write_file_atomic(port_file, std::to_string(svc.port()) + "\n"); !w.ok()) {
      fmt::print(stderr, "cannot write {}: {}\n", port_file, w.error());
      return 1;
    }
  }
  fmt::print("pelnira-dev-service listening on {}\n", svc.base_url());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  svc.stop();
  return 0;
}
