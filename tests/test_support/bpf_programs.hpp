#pragma once
// What the kernel holds of the redirect's BPF programs: their ids as the program's driver records
// them, and whether each is still there.
#include <bpf/bpf.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/sim/machine_state.hpp"
#include "test_support/program.hpp"

namespace pelnira::test {

// The kernel's ids of the programs the program's driver attached, from its service record.
inline std::vector<uint32_t> driver_programs(const Program& program) {
  auto state = platform::sim::MachineState(program.sim_root()).read();
  std::vector<uint32_t> out;
  if (!state.ok() || !state->contains("services")) return out;
  const util::json record = (*state)["services"].value("ProtonVPNCallout", util::json::object());
  if (record.value("pid", 0) != program.pid()) return out;
  for (const auto& id : record.value("programs", util::json::array())) out.push_back(id.get<uint32_t>());
  return out;
}

// Whether the kernel still has the program of that id (one that nothing holds is gone).
inline bool bpf_program_exists(uint32_t id) {
  const int fd = bpf_prog_get_fd_by_id(id);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace pelnira::test
