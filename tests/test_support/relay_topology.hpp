#pragma once
// Two fresh network namespaces joined by a veth pair: "ours" (10.201.0.1/24, default route via
// the relay's side) and "relay" (10.201.0.2/24) running Debian's wireguard-go on 51820 with
// 10.99.0.2/24 inside the tunnel. Everything is removed when it goes; only our own pids are
// stopped. Needs root.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/netns.hpp"
#include "test_support/temp_dir.hpp"
#include "util/base64.hpp"
#include "wireguard/crypto.hpp"

namespace pelnira::test {

class RelayTopology {
 public:
  static constexpr const char* kOurOuter = "10.201.0.1";
  static constexpr const char* kRelayOuter = "10.201.0.2";
  static constexpr uint16_t kRelayPort = 51820;
  static constexpr const char* kRelayInner = "10.99.0.2";

  struct PeerLine {
    bool found = false;
    uint64_t latest_handshake = 0, rx = 0, tx = 0;
  };

  // Empty on success, otherwise why it could not be set up.
  std::string setup() {
    if (!wireguard::crypto::init()) return "crypto init failed";
    const std::string s = unique_suffix();
    ours_ = std::make_unique<NetNamespace>("pelnira-tun-" + s + "-a");
    relay_ = std::make_unique<NetNamespace>("pelnira-tun-" + s + "-b");
    if (!ours_->ok() || !relay_->ok()) return "ip netns add failed";
    wg_if_ = "pwt" + s;
    veth_ = "pta" + s;
    relay_veth_ = "ptb" + s;
    const std::string& vb = relay_veth_;
    if (run({"ip", "link", "add", veth_, "type", "veth", "peer", "name", vb}).status != 0) return "veth";
    if (run({"ip", "link", "set", veth_, "netns", ours_->name()}).status != 0) return "veth into " + ours_->name();
    veth_moved_ = true;  // the pair now goes with our namespace
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", vb, "netns", relay_->name()},
        {"ip", "-n", ours_->name(), "addr", "add", std::string(kOurOuter) + "/24", "dev", veth_},
        {"ip", "-n", relay_->name(), "addr", "add", std::string(kRelayOuter) + "/24", "dev", vb},
        {"ip", "-n", ours_->name(), "link", "set", veth_, "up"},
        {"ip", "-n", relay_->name(), "link", "set", vb, "up"},
        {"ip", "-n", ours_->name(), "route", "add", "default", "via", kRelayOuter},
    };
    for (const auto& step : steps) {
      if (auto r = run(step); r.status != 0) {
        std::string line;
        for (const auto& word : step) line += word + " ";
        return line + "failed: " + r.all;
      }
    }
    wireguard::crypto::random_bytes(relay_priv_);
    wireguard::crypto::x25519_public(relay_pub_.data(), relay_priv_.data());
    wg_ = start_wireguard_go(*relay_, wg_if_, relay_own_session);
    if (!wg_) return "wireguard-go did not come up";
    return {};
  }

  ~RelayTopology() {
    for (auto& c : children_) c.reset();
    wg_.reset();
    relay_.reset();
    ours_.reset();
    if (!veth_.empty() && !veth_moved_) run({"ip", "link", "del", veth_});
    std::error_code ec;
    for (const auto& i : interfaces_) std::filesystem::remove("/var/run/wireguard/" + i + ".sock", ec);
  }

  // Starts wireguard-go on a new interface inside `ns`; stopped with the topology. In a session
  // of its own, it is scheduled apart from this process (the kernel groups tasks by session).
  std::unique_ptr<Child> start_wireguard_go(NetNamespace& ns, const std::string& ifname, bool own_session = false) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns.name(), "wireguard-go", "-f", ifname};
    // setsid execs in place (the child leads no process group), so the pid stays wireguard-go's.
    if (own_session) argv.insert(argv.begin(), "setsid");
    auto c = std::make_unique<Child>(argv);
    if (!c->started()) return nullptr;
    interfaces_.push_back(ifname);
    // Ready once its UAPI socket listens (its device is made before). A start on a busy machine
    // can take seconds; the wait ends as soon as it listens or has ended.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end && !c->finished(nullptr)) {
      if (listens_at(c->pid(), "/var/run/wireguard/" + ifname + ".sock")) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }

  // Whether process `pid` has a socket listening at `path`, from the table of unix sockets of
  // its namespace. Never by connecting (`wg show`): wg removes a socket that refuses it, taking
  // it for one left by a process that is gone, and wireguard-go's socket refuses between its bind
  // and its listen; wireguard-go then finds its socket gone and ends.
  static bool listens_at(pid_t pid, const std::string& path) {
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/unix");
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream in(line);
      std::string num, refs, protocol, flags, type, state, inode, name;
      // Flags 00010000: listening.
      if (in >> num >> refs >> protocol >> flags >> type >> state >> inode >> name && flags == "00010000" &&
          name == path) {
        return true;
      }
    }
    return false;
  }

  // Configures an interface with a key, an optional listen port and one peer (with an optional
  // preshared key).
  bool configure(NetNamespace& ns, const std::string& ifname, const wireguard::crypto::Key& priv,
                 std::optional<uint16_t> port, const wireguard::crypto::Key& peer_pub, const std::string& allowed,
                 std::optional<std::string> endpoint, const std::string& address,
                 const std::optional<wireguard::crypto::Key>& psk = std::nullopt) {
    const auto key_file = dir_.path() / (ifname + ".key");
    std::ofstream(key_file) << util::base64_encode(priv) << "\n";
    std::vector<std::string> cmd = {"ip", "netns", "exec", ns.name(), "wg", "set", ifname, "private-key",
                                    key_file.string()};
    if (port) cmd.insert(cmd.end(), {"listen-port", std::to_string(*port)});
    cmd.insert(cmd.end(), {"peer", util::base64_encode(peer_pub), "allowed-ips", allowed});
    if (psk) {
      const auto psk_file = dir_.path() / (ifname + ".psk");
      std::ofstream(psk_file) << util::base64_encode(*psk) << "\n";
      cmd.insert(cmd.end(), {"preshared-key", psk_file.string()});
    }
    if (endpoint) cmd.insert(cmd.end(), {"endpoint", *endpoint});
    if (run(cmd).status != 0) return false;
    if (run({"ip", "-n", ns.name(), "addr", "add", address, "dev", ifname}).status != 0) return false;
    return run({"ip", "-n", ns.name(), "link", "set", ifname, "up"}).status == 0;
  }

  // The relay side, for a client with this public key at 10.99.0.1; with an endpoint the relay
  // may initiate towards it.
  bool configure_relay(const wireguard::crypto::Key& client_pub, std::optional<std::string> endpoint = std::nullopt,
                       const std::optional<wireguard::crypto::Key>& psk = std::nullopt) {
    return configure(*relay_, wg_if_, relay_priv_, kRelayPort, client_pub, "10.99.0.1/32", std::move(endpoint),
                     std::string(kRelayInner) + "/24", psk);
  }

  // One more client of the relay, beside the first.
  bool add_relay_peer(const wireguard::crypto::Key& client_pub, const std::string& allowed) {
    return run_in(*relay_, {"wg", "set", wg_if_, "peer", util::base64_encode(client_pub), "allowed-ips", allowed})
               .status == 0;
  }

  // Set before setup: the relay's wireguard-go runs in a session of its own.
  bool relay_own_session = false;

  PeerLine relay_view(const wireguard::crypto::Key& client_pub) {
    PeerLine line;
    auto r = run({"wg", "show", wg_if_, "dump"});
    std::istringstream lines(r.output);
    std::string l;
    std::getline(lines, l);
    while (std::getline(lines, l)) {
      std::istringstream f(l);
      std::string pub, psk, endpoint, allowed;
      if (f >> pub >> psk >> endpoint >> allowed >> line.latest_handshake >> line.rx >> line.tx &&
          pub == util::base64_encode(client_pub)) {
        line.found = true;
        return line;
      }
    }
    return line;
  }

  // The relay's figures for the peer once `settled` holds of them, or the last ones read when
  // `limit` has passed. wireguard-go counts a datagram once it has sent it or taken it in, so a
  // look right after the other end counted the same datagram can come a moment too early.
  template <typename F>
  PeerLine relay_view_when(const wireguard::crypto::Key& client_pub, F settled,
                           std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    PeerLine line = relay_view(client_pub);
    while (!settled(line) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      line = relay_view(client_pub);
    }
    return line;
  }

  // A background program in a namespace, stopped with the topology.
  Child& spawn_in(NetNamespace& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns.name()});
    children_.push_back(std::make_unique<Child>(argv));
    return *children_.back();
  }
  CommandResult run_in(NetNamespace& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns.name()});
    return run(argv);
  }
  // Waits (at most 10 s) until something listens on the TCP port inside `ns`.
  bool listening(NetNamespace& ns, const std::string& port) {
    for (int i = 0; i < 100; ++i) {
      if (run_in(ns, {"ss", "-Hltn", "sport", "=", ":" + port}).output.find("LISTEN") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  NetNamespace& ours() { return *ours_; }
  NetNamespace& relay() { return *relay_; }
  // The two ends of the link between them: ours, the relay's.
  const std::string& our_link() const { return veth_; }
  const std::string& relay_link() const { return relay_veth_; }
  // The relay's wireguard-go process (0 before setup).
  pid_t relay_pid() const { return wg_ ? wg_->pid() : 0; }
  const wireguard::crypto::Key& relay_public() const { return relay_pub_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  std::unique_ptr<NetNamespace> ours_, relay_;
  std::unique_ptr<Child> wg_;
  std::vector<std::unique_ptr<Child>> children_;
  std::vector<std::string> interfaces_;
  std::string wg_if_, veth_, relay_veth_;
  bool veth_moved_ = false;
  wireguard::crypto::Key relay_priv_{}, relay_pub_{};
  TempDir dir_;
};

}  // namespace pelnira::test
