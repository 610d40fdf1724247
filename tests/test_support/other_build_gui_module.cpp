// A desktop module of another build, as an update that went half-way could leave beside the
// program: it opens, but its table is of a version this program does not read.
#include "framework/desktop/gui_module.hpp"

extern "C" __attribute__((visibility("default"))) const pelnira::framework::gui::Facilities* pelnira_gui_facilities() {
  static const pelnira::framework::gui::Facilities table{.version = pelnira::framework::gui::kTableVersion + 1};
  return &table;
}
