#include "framework/elevation.hpp"
#include "lib/dotenv.hpp"
#include "lib/run.hpp"

int main() {
  // First of all: a root start for a user becomes that user before anything is read or written.
  pelnira::framework::elevation::take_user_at_start();
  pelnira::lib::dotenv::load();
  pelnira::lib::run();
}
