#include "framework/elevation.hpp"
#include "framework/page/page_facilities.hpp"
#include "framework/update/start_probe.hpp"
#include "lib/dotenv.hpp"
#include "lib/run.hpp"

int main() {
  // An updater asks whether this program starts here before it puts it in place: the answer is
  // the version, before anything else is read, claimed or started.
  if (pelnira::framework::start_probe::requested())
    return pelnira::framework::start_probe::answer(pelnira::framework::page_facilities::build_version());
  // Then, first of all: a root start for a user becomes that user before anything is read or written.
  pelnira::framework::elevation::take_user_at_start();
  pelnira::lib::dotenv::load();
  pelnira::lib::run();
}
