// pelnira-dev-service: the stand-in service as a program, for the page tests and a first run.
//   pelnira-dev-service [--listen 127.0.0.1:PORT] [--scenario FILE] [--port-file FILE]
//                       [--data-dir DIR] [--relay HOST:PORT,INTERFACE] [--user UID:GID]
//                       [--update-package FILE --update-version V [--update-tamper]]
// With an update package, the updater's endpoint offers it, signed with the stand-in's test key.
// --data-dir keeps the sign-ins and the enrolled device key in DIR across restarts. --relay lists
// a local wireguard-go relay (its interface INTERFACE, reached at HOST:PORT) first among the
// servers. The device's enrolled key is admitted on that relay and on every relay that the
// scenario's servers name by `relayInterface`, through the relay's control socket, which only
// root may open. --user: started as root, the service opens those sockets and enters the
// namespaces its relays ping from (`pingFrom`), then becomes that user, with no capability,
// before it reads or writes anything else (the data folder, the update package, the port file).
// Prints "pelnira-dev-service listening on http://HOST:PORT" and serves until SIGINT/SIGTERM.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dev-service/dev_service.hpp"
#include "dev-service/relay_control.hpp"
#include "framework/elevation.hpp"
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

// A relay of this machine with its control connection, or why there is none.
struct Admitting {
  pelnira::dev_service::RelayOnHost relay;
  std::optional<pelnira::dev_service::RelayControl> control;
  std::string failure;
};

// Connects to the control socket of every relay of this machine.
std::vector<Admitting> connect_relays(const std::vector<pelnira::dev_service::RelayOnHost>& relays) {
  std::vector<Admitting> out;
  for (const auto& relay : relays) {
    Admitting a{relay, std::nullopt, ""};
    auto control = pelnira::dev_service::RelayControl::connect(relay.interface);
    if (control.ok()) a.control.emplace(std::move(*control));
    else a.failure = control.error();
    out.push_back(std::move(a));
  }
  return out;
}

// Admits each key the device enrolls on every relay of this machine, at the device's address in
// that relay's tunnel; the key it replaces goes.
pelnira::dev_service::EnrollHook admit_on(std::vector<Admitting> relays) {
  // Shared: the hook is copied, its connections are not.
  auto shared = std::make_shared<std::vector<Admitting>>(std::move(relays));
  return [shared](const std::string& key, const std::string& previous) {
    for (auto& [relay, control, failure] : *shared) {
      pelnira::util::Status set = pelnira::util::err(failure);
      if (control) {
        // A key the relay does not have is not an error worth telling.
        if (!previous.empty()) (void)control->remove(previous);
        set = control->admit(key, relay.client_address);
      }
      if (!set.ok())
        fmt::print(stderr, "pelnira-dev-service: the relay {} did not take the device's key: {}\n", relay.interface, set.error());
      else fmt::print("pelnira-dev-service: the relay {} admits the enrolled device\n", relay.interface);
    }
    std::fflush(stdout);
  };
}

// "UID:GID", the id not root's.
std::optional<std::pair<uid_t, gid_t>> user_text(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  uint32_t uid = 0, gid = 0;
  const char* end = text.data() + text.size();
  auto [u, ue] = std::from_chars(text.data(), text.data() + colon, uid);
  auto [g, ge] = std::from_chars(text.data() + colon + 1, end, gid);
  if (ue != std::errc() || u != text.data() + colon || ge != std::errc() || g != end || uid == 0 ||
      uid == static_cast<uint32_t>(-1) || gid == static_cast<uint32_t>(-1))
    return std::nullopt;
  return std::make_pair(static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

// Becomes the user: their groups (from the password database, or the one group for an id with no
// account), their group and id, real, effective and saved. With root's ids the kernel takes every
// capability, in every thread (the C library changes the ids of all of them).
pelnira::util::Status become(uid_t uid, gid_t gid) {
  std::vector<gid_t> groups{gid};
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(64 * 1024);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    int n = 64;
    for (int tries = 0; tries < 4; ++tries) {
      std::vector<gid_t> listed(static_cast<size_t>(n));
      if (::getgrouplist(pw.pw_name, gid, listed.data(), &n) >= 0) {
        groups.assign(listed.begin(), listed.begin() + n);
        break;
      }
    }
  }
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0)
    return pelnira::util::err(std::strerror(errno));
  uid_t r, e, s;
  gid_t rg, eg, sg;
  if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || r != uid || e != uid || s != uid ||
      rg != gid || eg != gid || sg != gid || pelnira::framework::elevation::permitted_rights() != 0)
    return pelnira::util::err("the ids or rights read back are not those taken");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string scenario_file, port_file, update_package, update_version, data_dir, relay, user;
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
    else if (a == "--user") user = next();
    else if (a == "--update-package") update_package = next();
    else if (a == "--update-version") update_version = next();
    else if (a == "--update-tamper") update_tamper = true;
    else {
      fmt::print(stderr, "usage: {} [--listen HOST:PORT] [--scenario FILE] [--port-file FILE] [--data-dir DIR] "
                 "[--relay HOST:PORT,INTERFACE] [--user UID:GID] [--update-package FILE --update-version V [--update-tamper]]\n", argv[0]);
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
  const auto as_user = user.empty() ? std::nullopt : user_text(user);
  if (!user.empty() && !as_user) {
    fmt::print(stderr, "--user wants UID:GID, the UID not 0\n");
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

  // While root: the namespaces to ping from are entered here and the relays' control sockets
  // connected, for the service to use once it is the user.
  DevService svc(std::move(scenario));
  auto admitting = connect_relays(relays);
  if (as_user) {
    if (auto became = become(as_user->first, as_user->second); !became.ok()) {
      fmt::print(stderr, "pelnira-dev-service: cannot become user {}: {}\n", user, became.error());
      return 1;
    }
  }
  if (!data_dir.empty()) {
    if (auto kept = svc.keep_state_in(data_dir); !kept.ok())
      fmt::print(stderr, "pelnira-dev-service: starting without the kept sign-ins: {}\n", kept.error());
  }
  if (!admitting.empty()) svc.on_enroll(admit_on(std::move(admitting)));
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
