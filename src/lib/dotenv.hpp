#pragma once
// The optional developer file of environment variables, ".env": looked for at "../.env" from
// the working folder and then from each folder above it; variables already set keep their
// value, the first value in the file wins, and the first malformed line ends the loading
// without a word.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelnira::lib::dotenv {

struct Pair {
  std::string name;
  std::string value;
};

// The process environment as the loader sees it: a value counts only when it is valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The pairs of `text` in file order, up to the first malformed or non-UTF-8 line. `apply` is
// called for each pair as it is read, before the next line, so that later substitutions see
// what earlier lines set.
void parse(std::string_view text, const EnvLookup& env, const std::function<void(const Pair&)>& apply);

// The first regular file "../.env" from `start` and each folder above it; none when no folder
// has one or a path cannot be examined.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& start);

// Finds the file from the working folder and applies it to the process environment.
void load();

}  // namespace pelnira::lib::dotenv
