// scripts/run's local world: a relay's wireguard-go binds its UAPI socket a moment before it
// listens on it, and on a busy machine that moment can be long. Waiting for the relay must not
// take the socket away in that moment (wg removes a socket that refuses it), or wireguard-go,
// which watches its socket's file, ends and the world cannot be set up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/missing_part.hpp"
#include "test_support/netns.hpp"
#include "test_support/temp_dir.hpp"

namespace {

const std::filesystem::path kWorldSource = std::filesystem::path(PELNIRA_TEST_DATA_DIR).parent_path().parent_path();

// wireguard-go's start as the world sees it, with a slow step between the socket's bind and its
// listen; like wireguard-go it ends when its socket's file is gone by the time it listens, and it
// answers every UAPI request with success.
constexpr const char* kSlowWireguardGo = R"py(#!/usr/bin/env python3
import os, socket, sys, time
path = "/var/run/wireguard/%s.sock" % sys.argv[-1]
os.makedirs("/var/run/wireguard", exist_ok=True)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
time.sleep(0.6)
s.listen(8)
if not os.path.exists(path):
    sys.exit("Failed to listen on uapi socket: no such file or directory")
while True:
    c, _ = s.accept()
    request = b""
    while not request.endswith(b"\n\n"):
        d = c.recv(4096)
        if not d:
            break
        request += d
    try:
        if request:
            c.sendall(b"errno=0\n\n")
    except OSError:
        pass
    c.close()
)py";

// One relay of a world of its own (a run name no scripts/run has, so no other run takes its
// namespace for one left behind), removed again by name.
constexpr const char* kOneRelay = R"sh(set -uo pipefail
log="$1/world.log"
: >"$log"
source "$2/scripts/world.sh"
PATH="$1/bin:$PATH"
world_run="t$$" world_dir="$1"
trap 'world_remove "$world_run" "${world_pids[@]}"' EXIT
ip netns add "$(world_ns relay)" || exit 3
if world_relay relay "pnr${world_run}w1" 2>>"$log"; then
  echo "relay started"
  [ -S "/var/run/wireguard/pnr${world_run}w1.sock" ] && echo "its socket is there"
else
  echo "relay failed"
fi
cat "$log"
)sh";

}  // namespace

TEST(RunWorld, RelayWhoseSocketListensLateStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "the world's namespaces need root";
  if (auto missing = pelnira::test::missing_tools({"wg", "python3"}); !missing.empty())
    PELNIRA_MISSING(missing + " not installed");
  pelnira::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "bin");
  const auto fake = dir.path() / "bin" / "wireguard-go";
  std::ofstream(fake) << kSlowWireguardGo;
  ::chmod(fake.c_str(), 0755);
  const auto script = dir.path() / "one-relay";
  std::ofstream(script) << kOneRelay;

  const auto r = pelnira::test::run({"bash", script.string(), dir.path().string(), kWorldSource.string()});
  EXPECT_EQ(r.status, 0) << r.all;
  EXPECT_NE(r.all.find("relay started"), std::string::npos) << r.all;
  EXPECT_NE(r.all.find("its socket is there"), std::string::npos) << r.all;
  EXPECT_EQ(r.all.find("Failed to listen"), std::string::npos) << r.all;
}
