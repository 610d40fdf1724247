#pragma once
// A kernel driver's stand-in that loads nothing: it counts its loads and unloads, and refuses
// to load with a given failure.
#include <optional>

#include "platform/sim/net/windows_tools.hpp"

namespace pelnira::test {

class FakeDriver final : public platform::sim::KernelDriver {
 public:
  std::optional<LoadFailure> load() override {
    if (refusal) return refusal;
    ++loads;
    is_loaded = true;
    return std::nullopt;
  }
  void unload() override {
    ++unloads;
    is_loaded = false;
  }
  bool loaded() const override { return is_loaded; }
  util::json describe() const override { return util::json{{"programs", util::json::array({7, 8})}}; }

  std::optional<LoadFailure> refusal;
  bool is_loaded = false;
  int loads = 0, unloads = 0;
};

}  // namespace pelnira::test
