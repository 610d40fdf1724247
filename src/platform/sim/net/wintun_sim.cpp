/*
 * Simulates the Wintun library with two backends that the program drives through the same
 * wintun::Adapter and wintun::Session interfaces. MemoryWintun keeps adapters in memory: each name
 * maps to an alias and a Wire, a mutex-guarded pair of packet queues that the session and a test
 * share, with Failures fields that make chosen calls return errors. TunWintun and attach_tun back
 * an adapter with a real Linux TUN device, opened through rights::client() and registered with
 * NetworkAdapters under its alias. Its packets come in frames that FrameSplitter cuts up. A
 * session is stopped by setting an ended flag and waking any blocked reader, through the condition
 * variable or an eventfd. default_loader stands in for LoadLibrary.
 */
#include "platform/sim/net/wintun_sim.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/os_error.hpp"
#include "platform/sim/net/rights/client.hpp"
#include "platform/sim/net/tun_offload.hpp"

namespace pelnira::platform {
namespace sim {
namespace {

// The texts Windows gives for these cases.
constexpr const char* kNotFound = "The system cannot find the file specified. (os error 2)";
constexpr const char* kNoMoreItems = "No more data is available. (os error 259)";
constexpr const char* kHandleEof = "Reached the end of the file. (os error 38)";

// ---- in memory ------------------------------------------------------------------------------

class MemorySession final : public wintun::Session {
 public:
  // allocate_failure points into the Failures owned by MemoryWintun and is read on every
  // allocation, so a failure set later also hits sessions that are already open; that owner must
  // outlive the session.
  MemorySession(std::shared_ptr<MemoryWintun::Wire> w, const std::optional<std::string>* allocate_failure)
      : wire_(std::move(w)), allocate_failure_(allocate_failure) {}
  util::Result<std::span<const uint8_t>> receive_packet() override {
    std::unique_lock l(wire_->m);
    // Once ended is set, the call returns end of file even while packets are still queued.
    wire_->cv.wait(l, [&] { return wire_->ended || !wire_->to_program.empty(); });
    if (wire_->ended) return util::err(kHandleEof);
    // The packet is moved into current_ so the returned span stays valid until
    // release_receive_packet or the next receive.
    current_ = std::move(wire_->to_program.front());
    wire_->to_program.pop_front();
    return std::span<const uint8_t>(current_);
  }
  void release_receive_packet(std::span<const uint8_t>) override { current_.clear(); }
  util::Result<std::span<uint8_t>> allocate_send_packet(uint32_t size) override {
    if (*allocate_failure_) return util::err(**allocate_failure_);
    // One buffer per session is reused and zeroed to the requested size, so only the latest
    // allocation's span is valid.
    send_.assign(size, 0);
    return std::span<uint8_t>(send_);
  }
  void send_packet(std::span<uint8_t> p) override {
    std::lock_guard l(wire_->m);
    // The bytes are copied into written, and waiters on the wire's condition variable are woken.
    wire_->written.emplace_back(p.begin(), p.end());
    wire_->cv.notify_all();
  }
  void end() override {
    std::lock_guard l(wire_->m);
    wire_->ended = true;
    wire_->cv.notify_all();
  }

 private:
  std::shared_ptr<MemoryWintun::Wire> wire_;
  const std::optional<std::string>* allocate_failure_;
  std::vector<uint8_t> current_, send_;
};

class MemoryAdapter final : public wintun::Adapter {
 public:
  MemoryAdapter(std::string alias, std::shared_ptr<MemoryWintun::Wire> w, MemoryWintun::Failures* f)
      : alias_(std::move(alias)), wire_(std::move(w)), failures_(f) {}
  util::Result<std::string> alias() override {
    if (failures_->alias) return util::err(*failures_->alias);
    return alias_;
  }
  util::Result<std::shared_ptr<wintun::Session>> start_session(uint32_t) override {
    if (failures_->session) return util::err(*failures_->session);
    std::lock_guard l(wire_->m);
    // Clearing ended lets a new session receive again after an earlier one was ended; every
    // session of the name shares this one wire.
    wire_->session_started = true;
    wire_->ended = false;
    return std::shared_ptr<wintun::Session>(std::make_shared<MemorySession>(wire_, &failures_->allocate));
  }

 private:
  std::string alias_;
  std::shared_ptr<MemoryWintun::Wire> wire_;
  MemoryWintun::Failures* failures_;
};

// ---- TUN device -----------------------------------------------------------------------------

struct TunDevice {
  int fd = -1;
  int wake = -1;
  std::string ifname;
  std::string alias;
  NetworkAdapters* adapters = nullptr;
  // Runs when the last holder lets go, whether that is the adapter or a session, since both keep
  // the device by shared_ptr.
  ~TunDevice() {
    // The policy rule goes with the adapter; the table's route goes with the device itself.
    if (adapters) {
      // remove gives an address only when set_source_rule was called for this alias, so an adapter
      // without one removes no rule.
      if (auto rule = adapters->remove(alias)) remove_source_routing(*rule);
    }
    if (fd >= 0) close(fd);
    if (wake >= 0) close(wake);
  }
};

class TunSession final : public wintun::Session {
 public:
  explicit TunSession(std::shared_ptr<TunDevice> d)
      : dev_(std::move(d)), frame_(FrameSplitter::kFrameBytes), send_(65535) {}
  util::Result<std::span<const uint8_t>> receive_packet() override {
    // The device is non-blocking: read first, and wait in poll only when it has nothing, so a
    // busy device costs one system call per frame. A frame may hold many packets, handed out
    // one at a time before the next read.
    while (true) {
      if (ended_) return util::err(kHandleEof);
      // Packets still left in the last frame are handed out before the device is read again.
      if (const auto packet = split_.next(); !packet.empty()) return packet;
      const ssize_t n = read(dev_->fd, frame_.data(), frame_.size());
      if (n >= 0) {
        // A read of zero bytes loads an empty frame, and the loop simply reads again.
        split_.load(std::span<uint8_t>(frame_.data(), static_cast<size_t>(n)));  // one it cannot read is dropped
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return util::err(os_error(errno));
      // Waits on the device and on the eventfd together, so end() can wake a reader that is
      // blocked here.
      pollfd p[2] = {{dev_->fd, POLLIN, 0}, {dev_->wake, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return util::err(os_error(errno));
      }
      // If only the device became readable, the loop goes back and reads it.
      if (ended_ || (p[1].revents & POLLIN)) return util::err(kHandleEof);
    }
  }
  void release_receive_packet(std::span<const uint8_t>) override {}
  util::Result<std::span<uint8_t>> allocate_send_packet(uint32_t size) override {
    if (ended_) return util::err(kHandleEof);
    // A size above 65535 fails with the No More Items text rather than being cut short.
    if (size > send_.size()) return util::err(kNoMoreItems);
    return std::span<uint8_t>(send_.data(), size);
  }
  void send_packet(std::span<uint8_t> p) override {
    // Like Wintun, a send has no result; a full device queue drops the packet. The packet is
    // whole and its checksums done, which a zero header says.
    static const uint8_t no_offload[FrameSplitter::kHeaderBytes] = {};
    // The device expects a header of kHeaderBytes before each packet; an all-zero one asks for no
    // offload work.
    iovec v[2] = {{const_cast<uint8_t*>(no_offload), sizeof no_offload}, {p.data(), p.size()}};
    [[maybe_unused]] auto n = writev(dev_->fd, v, 2);
  }
  void end() override {
    // The flag is set before the eventfd write, so a woken reader sees it. The counter is never
    // read back, so the eventfd stays readable and later polls return at once.
    ended_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(dev_->wake, &one, sizeof one);
  }

 private:
  std::shared_ptr<TunDevice> dev_;
  std::atomic<bool> ended_{false};
  std::vector<uint8_t> frame_, send_;
  FrameSplitter split_;
};

class TunAdapter final : public wintun::Adapter {
 public:
  explicit TunAdapter(std::shared_ptr<TunDevice> d) : dev_(std::move(d)) {}
  util::Result<std::string> alias() override {
    // The device must still be there, under the name we gave it.
    const unsigned index = if_nametoindex(dev_->ifname.c_str());
    if (index == 0) return util::err(kNotFound);
    return dev_->alias;
  }
  util::Result<std::shared_ptr<wintun::Session>> start_session(uint32_t /*capacity*/) override {
    return std::shared_ptr<wintun::Session>(std::make_shared<TunSession>(dev_));
  }

 private:
  std::shared_ptr<TunDevice> dev_;
};

util::Result<std::shared_ptr<wintun::Adapter>> attach_tun(const std::string& name, NetworkAdapters& adapters,
                                                          bool must_exist) {
  // For example, "My VPN.1" becomes "my-vpn-1".
  const std::string ifname = linux_interface_name(name);
  const bool exists = if_nametoindex(ifname.c_str()) != 0;
  // open_adapter needs an existing device; create_adapter opens it or has it made.
  if (must_exist && !exists) return util::err(kNotFound);
  auto dev = std::make_shared<TunDevice>();
  dev->ifname = ifname;
  dev->alias = name;
  // Made where the network's rights are (this process, or the helper of a start for a user), up,
  // with its offloads and its queue sized.
  auto fd = rights::client().open_tun(ifname);
  if (!fd.ok()) return fd.take_error();
  dev->fd = *fd;
  dev->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // On this failure the device's destructor still closes fd; adapters is not set yet, so nothing
  // is removed.
  if (dev->wake < 0) return util::err(os_error(errno));
  adapters.add(name, ifname);
  // Set only after add succeeded, so the destructor removes only an alias that this call
  // registered.
  dev->adapters = &adapters;
  return std::shared_ptr<wintun::Adapter>(std::make_shared<TunAdapter>(std::move(dev)));
}

}  // namespace

std::string linux_interface_name(const std::string& adapter_name) {
  std::string out;
  for (unsigned char c : adapter_name) {
    // Stops at 15 characters, the longest name a Linux interface may have.
    if (out.size() == 15) break;
    if (std::isalnum(c)) {
      out += static_cast<char>(std::tolower(c));
    } else {
      // Underscores are kept; spaces, dots and any byte that is not an ASCII letter or digit
      // become '-'.
      out += (c == '_' ? '_' : '-');
    }
  }
  // A name that yields nothing, such as an empty one, falls back to "tun".
  return out.empty() ? "tun" : out;
}

// ---- MemoryWintun ---------------------------------------------------------------------------

std::shared_ptr<wintun::Adapter> MemoryWintun::make(const std::string& name) {
  // Called with m_ held and only for a name the caller has checked or just added; at() throws
  // otherwise.
  auto& e = adapters_by_name_.at(name);
  adapters_.add(e.alias, std::nullopt);
  // Every call returns a new adapter object that shares the entry's wire and the one Failures.
  return std::make_shared<MemoryAdapter>(e.alias, e.wire, &failures_);
}

util::Result<std::shared_ptr<wintun::Adapter>> MemoryWintun::open_adapter(const std::string& name) {
  std::lock_guard l(m_);
  if (failures_.open) return util::err(*failures_.open);
  if (!adapters_by_name_.count(name)) return util::err(kNotFound);
  return make(name);
}

util::Result<std::shared_ptr<wintun::Adapter>> MemoryWintun::create_adapter(const std::string& name,
                                                                           const std::string& tunnel_type,
                                                                           const wintun::Guid&) {
  std::lock_guard l(m_);
  if (failures_.create) return util::err(*failures_.create);
  ++created_;
  last_type_ = tunnel_type;
  // Replaces any earlier entry with a fresh wire; adapters made before keep the old wire.
  adapters_by_name_[name] = Entry{name, std::make_shared<Wire>()};
  return make(name);
}

// Lets a test give a name an alias different from it, which open_adapter then reports.
void MemoryWintun::add_existing(const std::string& name, const std::string& alias) {
  std::lock_guard l(m_);
  adapters_by_name_[name] = Entry{alias, std::make_shared<Wire>()};
}

std::shared_ptr<MemoryWintun::Wire> MemoryWintun::wire(const std::string& name) {
  std::lock_guard l(m_);
  auto it = adapters_by_name_.find(name);
  // An unknown name gives nullptr rather than an error.
  return it == adapters_by_name_.end() ? nullptr : it->second.wire;
}

void MemoryWintun::inject(const std::string& name, std::vector<uint8_t> packet) {
  // The name must be known: the wire is dereferenced without a check.
  auto w = wire(name);
  std::lock_guard l(w->m);
  w->to_program.push_back(std::move(packet));
  w->cv.notify_all();
}

// ---- TunWintun ------------------------------------------------------------------------------

util::Result<std::shared_ptr<wintun::Adapter>> TunWintun::open_adapter(const std::string& name) {
  return attach_tun(name, adapters_, true);
}

util::Result<std::shared_ptr<wintun::Adapter>> TunWintun::create_adapter(const std::string& name, const std::string&,
                                                                        const wintun::Guid&) {
  return attach_tun(name, adapters_, false);
}

}  // namespace sim

namespace wintun {

Loader default_loader() {
  return [](const std::string& path) -> util::Result<std::shared_ptr<Library>> {
    // Stands in for LoadLibrary: the file must be there.
    struct stat st {};
    // Only the file's existence is checked; its contents are never read.
    if (::stat(path.c_str(), &st) != 0) {
      return util::err("The specified module could not be found. (os error 126)");
    }
    // Each successful load gives a new TunWintun.
    return std::shared_ptr<Library>(std::make_shared<sim::TunWintun>());
  };
}

}  // namespace wintun
}  // namespace pelnira::platform
