#include "lib/dotenv.hpp"
#include "lib/run.hpp"

int main() {
  pelnira::lib::dotenv::load();
  pelnira::lib::run();
}
