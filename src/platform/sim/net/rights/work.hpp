#pragma once
// The work that needs the network's rights, done in the process that holds them: the program's
// own at a start that keeps them (root's), the helper's at a start for a user.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/net/rights/protocol.hpp"
#include "util/result.hpp"

namespace pelnira::platform::sim::rights {

// Makes the TUN device `name` (no packet information, the offload header, checksum and TCP
// segmentation offloads where the kernel takes them), brings it up and sizes its queue; `ip`
// runs the network tool for what only it sets. With `override_mode`, the device node is opened
// with DAC_OVERRIDE effective for that open alone, where it is permitted. The descriptor, or the
// system's refusal in words. The descriptor is non-blocking.
util::Result<int> make_tun(const std::string& name, bool override_mode,
                           const std::function<void(const std::vector<std::string>&)>& ip);

// A socket of that kind (close-on-exec, blocking), or the negated errno.
int open_icmp(IcmpKind kind);

// The thread's nice level to the most favourable one the system allows it; the refusal.
util::Status raise_priority(pid_t tid);

// The identifier's file below `sys_root`, and its value (one line, its newline dropped); none
// where it is missing, empty or unreadable.
std::filesystem::path root_only_id_file(const std::filesystem::path& sys_root, RootOnlyId which);
std::optional<std::string> read_root_only_id(const std::filesystem::path& sys_root, RootOnlyId which);

}  // namespace pelnira::platform::sim::rights
