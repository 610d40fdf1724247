#pragma once
// The WFP objects that tell the callout driver to redirect one executable's connects and binds
// to the tunnel address: a provider and sublayer, the driver's four callouts, the redirect
// address in a provider context, and four filters keyed on the executable's application id.
// Everything lives in one dynamic session, so closing it removes it all.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/wfp.hpp"
#include "util/result.hpp"

namespace pelnira::services::tunnel::wfp_callout {

using Ipv4 = std::array<uint8_t, 4>;  // octets in network order

class FilterEngine {
 public:
  static util::Result<FilterEngine> open(platform::wfp::Api& api = platform::wfp::api());

  FilterEngine(FilterEngine&& o) noexcept;
  FilterEngine& operator=(FilterEngine&& o) noexcept;
  FilterEngine(const FilterEngine&) = delete;
  FilterEngine& operator=(const FilterEngine&) = delete;
  ~FilterEngine();

  util::Status install_redirect(const std::string& exe_path, Ipv4 redirect_ip);
  // Ends the session; harmless when already closed.
  void close();
  bool is_open() const { return handle_ != 0; }

 private:
  FilterEngine(platform::wfp::Api& api, platform::wfp::EngineHandle h) : api_(&api), handle_(h) {}
  platform::wfp::Api* api_;
  platform::wfp::EngineHandle handle_ = 0;
};

namespace filter_engine {

// The program's own keys: "PELNIRA", an index byte and a tag, in memory order.
platform::wfp::Guid provider_key();
platform::wfp::Guid sublayer_key();
platform::wfp::Guid provider_context_key();
// The callout keys the driver answers to.
platform::wfp::Guid connect_v4_callout_key();
platform::wfp::Guid connect_v6_callout_key();
platform::wfp::Guid bind_v4_callout_key();
platform::wfp::Guid bind_v6_callout_key();

inline constexpr uint16_t kSublayerWeight = 10001;
inline constexpr uint8_t kFilterWeight = 15;

// The 20-byte record the driver reads: family 2 (little-endian), the address, zero padding.
std::array<uint8_t, 20> redirect_context(Ipv4 ip);

// "0x" and eight upper-case hex digits.
std::string status_hex(platform::wfp::Status s);

util::Status add_callout(platform::wfp::Api& api, platform::wfp::EngineHandle h, const platform::wfp::Guid& key,
                         const platform::wfp::Guid& layer, const std::string& name);
util::Status add_redirect_context(platform::wfp::Api& api, platform::wfp::EngineHandle h, Ipv4 ip);
// The application id blob; the caller frees it with `free_memory`.
util::Result<platform::wfp::ByteBlob*> app_id_from_path(platform::wfp::Api& api, const std::string& path);
util::Result<uint64_t> add_app_redirect_filter(platform::wfp::Api& api, platform::wfp::EngineHandle h,
                                               const platform::wfp::ByteBlob* app_id, const platform::wfp::Guid& layer,
                                               const platform::wfp::Guid& callout_key, const std::string& name);

}  // namespace filter_engine

}  // namespace pelnira::services::tunnel::wfp_callout
