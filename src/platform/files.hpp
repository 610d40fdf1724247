#pragma once
// Files the platform layer keeps for itself.
#include <filesystem>
#include <vector>

namespace pelnira::platform {

// The folders where the platform layer writes files of its own, the way the program writes its
// store files (on Linux: the stand-ins' root, with the machine state and the credential vault).
std::vector<std::filesystem::path> own_folders();

}  // namespace pelnira::platform
