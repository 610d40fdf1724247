#pragma once
// A program of the build without its debug sections, as an update package carries it: a tenth of
// the size, so that packing it takes a second rather than many.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support/files.hpp"

namespace pelnira::test {

// The bytes of `program` stripped (through `scratch`, a file the test may write); empty when
// objcopy failed.
inline std::string stripped_program(const std::filesystem::path& program, const std::filesystem::path& scratch) {
  const std::string command = "objcopy --strip-debug '" + program.string() + "' '" + scratch.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  return read_text(scratch);
}

}  // namespace pelnira::test
