#pragma once
// The redirect's BPF programs (bpf/callout_redirect.bpf.c), as the process that holds the
// network's rights has them: loaded from the object built into the program, attached at the
// cgroup v2 root as links of that process (never pinned, so nothing outlives it), acting on the
// sockets of its network namespace, with their map of targets and the namespace's broadcast
// addresses kept there.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <variant>
#include <vector>

#include "platform/sim/net/callout_driver.hpp"

namespace pelnira::platform::sim::rights {

// The attached programs as the callout driver's stand-in holds them: their map of targets, where
// they are attached and their ids. They are detached when this goes.
class AttachedRedirect : public callout::TargetMap {
 public:
  virtual const std::filesystem::path& cgroup() const = 0;
  virtual const std::vector<uint32_t>& program_ids() const = 0;
};

using AttachResult = std::variant<std::unique_ptr<AttachedRedirect>, KernelDriver::LoadFailure>;

// Loads and attaches them in this process.
AttachResult attach_redirect_here();

}  // namespace pelnira::platform::sim::rights
