/*
 * The default named snapshot: a full snapshot, filtered by each entry's sanitized, lower-cased
 * name.
 */
#include "platform/process_list.hpp"

#include "util/unicode.hpp"

namespace pelnira::platform {

std::vector<ProcessInfo> ProcessList::snapshot_named(const std::set<std::string>& lower_names) {
  auto all = snapshot();
  std::erase_if(all, [&](const ProcessInfo& p) { return !lower_names.contains(util::to_lower(util::sanitize_utf8(p.name))); });
  return all;
}

}  // namespace pelnira::platform
