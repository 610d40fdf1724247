#pragma once
// A credential store held in memory, for tests of the auth session and of its callers.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "services/auth_session.hpp"

namespace pelnira::test {

class MemoryCredentials final : public services::auth_session::CredentialStore {
 public:
  std::optional<std::string> load() override {
    std::lock_guard l(m);
    return value;
  }
  util::Status save(std::string_view t) override {
    std::lock_guard l(m);
    if (fail_save) return util::err("KeyringError: store locked");
    value = std::string(t);
    return {};
  }
  util::Status remove() override {
    std::lock_guard l(m);
    value.reset();
    return {};
  }
  std::mutex m;
  std::optional<std::string> value;
  bool fail_save = false;
};

}  // namespace pelnira::test
