#pragma once
// The updater's check: asks the configured endpoint whether a newer version exists. No
// endpoint configured means no update. (Download and install come with the update screen.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::framework::updater {

struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;  // release notes
  std::string url;
  std::string signature;
};

// This build's platform words for the endpoint: "linux" / "windows", "x86_64" / "aarch64".
std::string_view target_os();
std::string_view target_arch();

// Fills "{{target}}", "{{arch}}" and "{{current_version}}".
std::string endpoint_url(std::string_view tmpl, std::string_view target, std::string_view arch,
                         std::string_view current_version);

// Compares two versions ("1.2.3", "v1.2.3", "1.2.3-beta.1"): negative, zero or positive.
int compare_versions(std::string_view a, std::string_view b);

// Reads the endpoint's answer: 204, or a version not newer than the running one, is no update.
// Both the per-platform form ({"version", "platforms": {"linux-x86_64": {"url", "signature"}}})
// and the single form ({"version", "url", "signature"}) are read.
util::Result<std::optional<Update>> read_answer(long status, const std::string& body,
                                                std::string_view current_version, std::string_view platform_key);

// Asks the endpoint (blocking). HTTPS only, except plain HTTP to the loopback host for tests.
util::Result<std::optional<Update>> check_blocking(std::string_view endpoint_template,
                                                   std::string_view current_version);

}  // namespace pelnira::framework::updater
