#include "framework/desktop/gui_module.hpp"
#include "framework/elevation.hpp"
#include "framework/page/page_facilities.hpp"
#include "framework/update/start_probe.hpp"
#include "lib/dotenv.hpp"
#include "lib/run.hpp"
#include "platform/sim/net/rights/client.hpp"

int main() {
  // An updater asks whether this program starts here before it puts it in place: the answer is
  // the version, once what a start needs beside it has been tried, before anything else is read,
  // claimed or started.
  namespace framework = pelnira::framework;
  if (framework::start_probe::requested())
    return framework::start_probe::answer(framework::page_facilities::build_version(),
                                          {framework::gui::check_module, [] { return framework::start_probe::check_monitor(); }});
  // Then, first of all: a root start for a user becomes that user before anything is read or written.
  pelnira::framework::elevation::take_user_at_start(pelnira::platform::sim::rights::network_rights());
  pelnira::lib::dotenv::load();
  pelnira::lib::run();
}
