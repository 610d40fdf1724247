// pelnira-invoke: calls one command of a running Pelnira through its bridge.
//
//   pelnira-invoke [--url-file PATH] [--timeout SECONDS] NAME ['JSON-ARGS']
//   pelnira-invoke [--url-file PATH] [--timeout SECONDS] --event NAME
//
// The address and token come from the program's page-url file. Prints the answer as JSON on
// standard output (exit 0), or the failure text on standard error (exit 1); exit 2 when the
// program cannot be reached or the arguments are wrong. --event waits for one event of that
// name and prints its payload.
#include <cstdio>
#include <iostream>
#include <string>

#include "framework/page/bridge_client.hpp"
#include "framework/paths.hpp"
#include "framework/store.hpp"

using namespace pelnira;

namespace {
int usage() {
  std::cerr << "usage: pelnira-invoke [--url-file PATH] [--timeout SECONDS] NAME ['JSON-ARGS']\n"
               "       pelnira-invoke [--url-file PATH] [--timeout SECONDS] --event NAME\n";
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path url_file = framework::default_paths().runtime / "page-url";
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  std::string event, name, args_text = "{}";
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--url-file" && i + 1 < argc) {
      url_file = argv[++i];
    } else if (a == "--timeout" && i + 1 < argc) {
      timeout = std::chrono::milliseconds(static_cast<int64_t>(std::stod(argv[++i]) * 1000));
    } else if (a == "--event" && i + 1 < argc) {
      event = argv[++i];
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (positional == 0) {
      name = a;
      ++positional;
    } else if (positional == 1) {
      args_text = a;
      ++positional;
    } else {
      return usage();
    }
  }
  if (name.empty() == event.empty()) return usage();

  auto url = framework::read_file(url_file, framework::kLineFileBytes);
  if (!url) {
    std::cerr << "pelnira-invoke: cannot read " << url_file.string() << ": " << url.error() << "\n";
    return 2;
  }
  auto address = framework::parse_page_url(*url);
  if (!address) {
    std::cerr << "pelnira-invoke: " << address.error() << "\n";
    return 2;
  }
  auto client = framework::BridgeClient::connect(*address);
  if (!client) {
    std::cerr << "pelnira-invoke: cannot connect: " << client.error() << "\n";
    return 2;
  }
  if (!event.empty()) {
    auto e = (*client)->wait_event(event, timeout);
    if (!e) {
      std::cerr << "pelnira-invoke: " << e.error() << "\n";
      return 2;
    }
    std::cout << util::to_text((*e)["payload"]) << "\n";
    return 0;
  }
  auto args = util::parse_strict(args_text);
  if (!args || !args->is_object()) {
    std::cerr << "pelnira-invoke: the arguments must be one JSON object\n";
    return 2;
  }
  auto id = (*client)->send_command(name, *args);
  if (!id) {
    std::cerr << "pelnira-invoke: " << id.error() << "\n";
    return 2;
  }
  auto answer = (*client)->answer(*id, timeout);
  if (!answer) {
    std::cerr << "pelnira-invoke: " << answer.error() << "\n";
    return 2;
  }
  if (answer->contains("ok")) {
    std::cout << util::to_text((*answer)["ok"]) << "\n";
    return 0;
  }
  std::cerr << (*answer).value("err", std::string("no answer")) << "\n";
  return 1;
}
