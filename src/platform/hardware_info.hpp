#pragma once
// The machine's hardware inventory as Windows' management instrumentation (WMI) serves it:
// connect to a namespace, run a "SELECT prop FROM class" query, read each row as a map from
// property name to value. On this system the stand-in in platform/sim serves the few classes
// the program asks for from sysfs; a Windows build puts WMI behind the same interface.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::platform {

// One row of a query: property name to value (text, number, boolean or null).
using WmiRow = std::map<std::string, util::json>;

class WmiConnection {
 public:
  virtual ~WmiConnection() = default;
  virtual util::Result<std::vector<WmiRow>> query(std::string_view wql) = 0;
};

class Wmi {
 public:
  virtual ~Wmi() = default;
  // `ns` such as "ROOT\CIMV2"; the connection closes when it is dropped.
  virtual util::Result<std::unique_ptr<WmiConnection>> connect(std::string_view ns) = 0;
};

// The machine's WMI; on this system the stand-in over /sys.
std::shared_ptr<Wmi> system_wmi();

}  // namespace pelnira::platform
