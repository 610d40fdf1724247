#pragma once
// Whole-file helpers for test fixtures.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace pelnira::test {

// Writes `text`, creating the folders on the way.
inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace pelnira::test
