# The local world of scripts/run (root), sourced by it: a relay behind every server the stand-in
# service lists, a game server, and the paths between them, each host in a network namespace
# named for the run (pelnira-run-PID-NAME):
#
#   this machine --access-- isp --+-- ist-1 --+
#                                 +-- fra-1 --+-- core: the game server 198.51.100.7
#                                 +-- sof-1 --+
#                                 +-- r2 -- r3 --+   (the direct path, three routers before it)
#
# Every link but r2-r3 (a veth pair) is a tools/linkem link: a one-way delay, a jitter of up to
# that much either way (packets never overtake each other) and a loss in each direction. A round
# trip is twice the delays. Nothing in it has a route out of it; this machine gets host routes to
# the relays and to the game server through the access link, and no other.

# The figures, in milliseconds and percent: delay jitter loss.
WORLD_ACCESS="1 0.2 0"         # this machine to isp
WORLD_DIRECT_IN="14 3 1"       # isp to r2
WORLD_DIRECT_OUT="14 3 0.5"    # r3 to the core
# One relay per server, in the order the stand-in lists them: the server's record, then the link
# from isp to the relay and the one from the relay to the core. With the access link the round
# trips come to: pings ist-1 10, fra-1 82, sof-1 16; through the relays to the game server ist-1
# 28, fra-1 84, sof-1 20; direct 58, with the most jitter and loss.
WORLD_RELAYS=(
  # slug id         region       city      country  to relay       to the core
  "ist-1 srv-ist-1  eu-southeast Istanbul  TR       4  0.3 0.1     9 0.3 0"
  "fra-1 srv-fra-1  eu-central   Frankfurt DE       40 0.5 0.1     1 0.2 0"
  "sof-1 srv-sof-1  eu-southeast Sofia     BG       7  0.3 0.1     2 0.3 0"
)
WORLD_GAME_SERVER=198.51.100.7
WORLD_GAME_PORT=27015

world_run="" world_dir="" world_pids=() world_servers=() world_relay_lines=()
world_gid=""  # the group of the user whose stand-in service pings from the relays (none: root's)
declare -A world_batch=()  # per namespace ("here" for this machine): `ip -batch` lines
world_devices=()           # "NAMESPACE DEVICE" of each link end, to wait for

# The namespace NAME of the run: pelnira-run-PID-NAME; with the test command's run's name after the
# pid when a test started the run (pelnira-run-PID-runNxM-NAME), so that the test command's last
# stage finds the world of a run that was killed with its test.
world_ns() {
  local tag=""
  if [[ "${PELNIRA_TEST_RUN:-}" =~ ^run[0-9]+x[0-9]+$ ]]; then tag="$PELNIRA_TEST_RUN-"; fi
  printf 'pelnira-run-%s-%s%s' "$world_run" "$tag" "$1"
}

# world_cmd NAME LINE: an `ip` command for namespace NAME of the run ("here" for this machine).
world_cmd() { world_batch[$1]+="$2"$'\n'; }

# world_addr NAME DEV ADDRESS/BITS: the address on the device, and the device up.
world_addr() {
  world_cmd "$1" "addr add $3 dev $2"
  world_cmd "$1" "link set $2 up"
}

world_add_ns() {
  local ns
  ns="$(world_ns "$1")"
  # Routers answer every traced probe, as in the network tests' chains. A stand-in service that
  # runs as the user pings from the relays with no right of root's: that group alone may open
  # datagram ICMP sockets here.
  ip netns add "$ns" &&
    nsenter --net="/var/run/netns/$ns" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0 \
      ${world_gid:+"net.ipv4.ping_group_range=$world_gid $world_gid"} >/dev/null || return 1
  world_cmd "$1" "link set lo up"
}

# world_link A DEV_A B DEV_B DELAY JITTER LOSS: a linkem link from namespace A ("" for this
# machine) to B. linkem ends up in B, where `ip netns pids` finds it.
world_link() {
  local a=/proc/self/ns/net
  [ -z "$1" ] || a="/var/run/netns/$(world_ns "$1")"
  build/debug/linkem --ns-a "$a" --dev-a "$2" --ns-b "/var/run/netns/$(world_ns "$3")" --dev-b "$4" \
    --delay-ms "$5" --jitter-ms "$6" --loss "$7" >>"$log" 2>&1 &
  world_pids+=("$!")
  world_devices+=("$! $3 $4")
}

# How long a step may take to become ready, in seconds: a start-up on a busy machine can take
# seconds, and every wait ends as soon as what it waits for is there (or its process is gone).
WORLD_READY_S=30

# Waits until every link's far end is there (linkem makes the near one first, and both before
# it carries anything).
world_wait_for_links() {
  local entry pid ns dev end=$((SECONDS + WORLD_READY_S))
  for entry in "${world_devices[@]}"; do
    read -r pid ns dev <<<"$entry"
    until ip -n "$(world_ns "$ns")" link show "$dev" >/dev/null 2>&1; do
      if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$end" ]; then
        echo "world: the link to $dev in $ns is not there" >&2
        return 1
      fi
      sleep 0.02
    done
  done
}

# world_wait_for_uapi PID INTERFACE: until wireguard-go PID listens on the interface's UAPI
# socket, read from the table of unix sockets in its namespace (flags 00010000: listening).
# Never by connecting (`wg show`): wg removes a socket that refuses it, taking it for one left by
# a process that is gone, and wireguard-go's socket refuses between its bind and its listen;
# wireguard-go then finds its socket gone and ends.
world_wait_for_uapi() {
  local sock="/var/run/wireguard/$2.sock" end=$((SECONDS + WORLD_READY_S))
  until awk -v sock="$sock" '$4 == "00010000" && $8 == sock { found = 1 } END { exit !found }' \
    "/proc/$1/net/unix" 2>/dev/null; do
    if ! kill -0 "$1" 2>/dev/null || [ "$SECONDS" -ge "$end" ]; then
      echo "world: wireguard-go $2 does not listen on $sock" >&2
      return 1
    fi
    sleep 0.05
  done
}

# world_relay SLUG INTERFACE: wireguard-go in the relay's namespace, with a new key.
world_relay() {
  local ns
  ns="$(world_ns "$1")"
  # wireguard-go would point to the kernel's own WireGuard first: these relays are userspace on purpose.
  WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 nsenter --net="/var/run/netns/$ns" wireguard-go -f "$2" >>"$log" 2>&1 &
  world_pids+=("$!")
  world_wait_for_uapi "$!" "$2" || return 1
  (umask 077 && wg genkey >"$world_dir/$1.key") && wg set "$2" private-key "$world_dir/$1.key" listen-port 51820
}

# Builds the world of this run; each step must hold (1 on the first that does not). Leaves the
# stand-in's servers in world_servers (JSON) and a line per relay in world_relay_lines.
world_start() {
  world_run=$$
  world_dir="$(mktemp -d)" || return 1
  local here="pnr$$a" n=0 name row slug id region city country d j l cd cj cl wgif key
  local gs="$WORLD_GAME_SERVER/32"
  for name in isp r2 r3 core; do world_add_ns "$name" || return 1; done
  world_link "" "$here" isp to-home $WORLD_ACCESS
  world_addr here "$here" 10.200.0.1/30
  world_addr isp to-home 10.200.0.2/30

  # The game server: an echo that tells each datagram where it came from; ICMP from the kernel.
  world_cmd core "addr add $gs dev lo"

  # The direct path.
  world_link isp to-r2 r2 to-isp $WORLD_DIRECT_IN
  world_addr isp to-r2 10.202.1.1/30
  world_addr r2 to-isp 10.202.1.2/30
  ip -n "$(world_ns r2)" link add to-r3 type veth peer name to-r2 netns "$(world_ns r3)" || return 1
  world_addr r2 to-r3 10.202.2.1/30
  world_addr r3 to-r2 10.202.2.2/30
  world_link r3 to-core core to-r3 $WORLD_DIRECT_OUT
  world_addr r3 to-core 10.202.3.1/30
  world_addr core to-r3 10.202.3.2/30
  world_cmd isp "route add $gs dev to-r2"
  world_cmd r2 "route add $gs via 10.202.2.2"
  world_cmd r2 "route add 10.200.0.0/30 dev to-isp"
  world_cmd r3 "route add $gs dev to-core"
  world_cmd r3 "route add 10.200.0.0/30 via 10.202.2.1"
  world_cmd core "route add 10.200.0.0/30 dev to-r3"

  # The relays: each its own tunnel range 10.77.N.0/24 (the device at .2), which the core routes
  # back to it, so no address is translated and the game server sees the tunnel's address.
  for row in "${WORLD_RELAYS[@]}"; do
    read -r slug id region city country d j l cd cj cl <<<"$row"
    n=$((n + 1))
    wgif="pnr$$w$n"
    world_add_ns "$slug" || return 1
    world_link isp "to-$slug" "$slug" to-isp "$d" "$j" "$l"
    world_addr isp "to-$slug" "10.201.$n.1/30"
    world_addr "$slug" to-isp "10.201.$n.2/30"
    world_link "$slug" to-core core "to-$slug" "$cd" "$cj" "$cl"
    world_addr "$slug" to-core "10.203.$n.1/30"
    world_addr core "to-$slug" "10.203.$n.2/30"
    world_cmd "$slug" "route add 10.200.0.0/30 dev to-isp"
    world_cmd "$slug" "route add $gs dev to-core"
    world_cmd core "route add 10.77.$n.0/24 dev to-$slug"
    world_relay "$slug" "$wgif" || return 1
    world_addr "$slug" "$wgif" "10.77.$n.1/24"
    key="$(wg show "$wgif" public-key)" || return 1
    # A connect adds a route to the relay through the default gateway, as it must for a relay
    # on the internet; this one, more preferred, keeps the way to it in the world.
    world_cmd here "route add 10.201.$n.2/32 dev $here src 10.200.0.1 metric 0"
    world_servers+=("$(printf '{"id":"%s","slug":"%s","region":"%s","city":"%s","country":"%s","endpoint":"10.201.%s.2:51820","publicKey":"%s","assignedIp":"10.77.%s.2","relayInterface":"%s","pingFrom":"/var/run/netns/%s"}' \
      "$id" "$slug" "$region" "$city" "$country" "$n" "$key" "$n" "$wgif" "$(world_ns "$slug")")")
    world_relay_lines+=("relay $slug: wireguard-go $wgif in namespace $(world_ns "$slug"), at 10.201.$n.2 (tunnel 10.77.$n.0/24)")
  done
  world_cmd here "route add $gs dev $here src 10.200.0.1 metric 0"

  world_wait_for_links || return 1
  for name in "${!world_batch[@]}"; do
    if [ "$name" != here ]; then
      ip -n "$(world_ns "$name")" -batch - <<<"${world_batch[$name]}" || return 1
    fi
  done
  # This machine's end last: its routes lead into a world that is there.
  ip -batch - <<<"${world_batch[here]}" || return 1
  nsenter --net="/var/run/netns/$(world_ns core)" build/debug/pelnira-demo-game-server \
    "$WORLD_GAME_SERVER:$WORLD_GAME_PORT" >>"$log" 2>&1 &
  world_pids+=("$!")
}

# Ends PIDS: TERM, a moment (2.5 s at most) for them to go, then KILL. Never the `wait` builtin:
# when a trapped signal (Ctrl-C) interrupts bash's `wait` just as it reaps a child, the child's
# status is lost and bash keeps it as running, and a later `wait` for it blocks for as long as
# any other child (the log's follower) lives.
end_pids() {
  local pid pids=() alive
  for pid in "$@"; do kill "$pid" 2>/dev/null && pids+=("$pid"); done
  for _ in $(seq 50); do
    alive=""
    for pid in "${pids[@]}"; do if kill -0 "$pid" 2>/dev/null; then alive=1; fi; done
    [ -n "$alive" ] || break
    sleep 0.05
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
}

# Everything of run RUN by its names: the processes in its namespaces and PIDS, the namespaces
# (their devices and routes with them), this machine's end of the access link and the relays'
# sockets.
world_remove() {
  local run=$1 names ns pid pids=()
  shift
  names="$(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^pelnira-run-$run(-|\$)" || true)"
  for ns in $names; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do pids+=("$pid"); done
  done
  # linkem takes its devices with it and wireguard-go its socket; a moment for them to go.
  end_pids "$@" "${pids[@]}"
  for ns in $names; do ip netns del "$ns" 2>/dev/null || true; done
  # The access link's end here, and an earlier version's single relay.
  ip link del "pnr${run}a" 2>/dev/null || true
  ip link del "pnra$run" 2>/dev/null || true
  rm -f /var/run/wireguard/pnr"$run"w*.sock "/var/run/wireguard/pnrw$run.sock"
}

# This run's world: its own processes (started here, so ended by pid even outside a namespace),
# whatever else is in its namespaces, and PIDS, all in the same moment.
world_stop() {
  world_remove "$$" "${world_pids[@]}" "$@"
  if [ -n "$world_dir" ]; then rm -rf "$world_dir"; fi
  world_pids=() world_dir="" world_devices=() world_batch=()
}

# A world left behind by a run that was killed: its run is gone (or its pid now belongs to
# something that is no scripts/run). Live runs' worlds are not touched.
world_remove_stale() {
  local run
  for run in $(ip netns list 2>/dev/null | awk '{print $1}' | sed -nE 's/^pelnira-run-([0-9]+)(-.*)?$/\1/p' | sort -u); do
    if [ "$run" != "$$" ] && ! tr '\0' ' ' 2>/dev/null <"/proc/$run/cmdline" | grep -q 'scripts/run'; then
      echo "removing the local world of an earlier run that ended without removing it (pelnira-run-$run)"
      world_remove "$run"
    fi
  done
}
