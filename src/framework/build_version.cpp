#include "framework/page/page_facilities.hpp"

// In a file of its own, so that the update tests can build the program as a later version by
// compiling only this file again.
#if defined(PELNIRA_VERSION_OVERRIDE)
#define PELNIRA_BUILD_VERSION PELNIRA_VERSION_OVERRIDE
#elif defined(PELNIRA_VERSION)
#define PELNIRA_BUILD_VERSION PELNIRA_VERSION
#else
#define PELNIRA_BUILD_VERSION "0.23.0"
#endif

namespace pelnira::framework::page_facilities {

std::string_view build_version() { return PELNIRA_BUILD_VERSION; }

}  // namespace pelnira::framework::page_facilities
