# What the tests of this run of scripts/test left behind, sourced by it for its last stage. Every
# process it starts carries PELNIRA_TEST_RUN in its environment (unless it clears it), and what a
# test makes carries the run's name (tests/test_support/test_run.hpp): a test killed before it
# could remove what it made leaves it to nothing_left.
#
# nothing_left names and removes: the processes that carry the run's mark; the network namespaces
# whose name carries the run's name or in which such a process runs, with what else runs in them
# and their links (which go with them), and the control sockets of their WireGuard devices; the
# user accounts whose home is in a folder of the run's (a test's throwaway user); the folders in
# the temporary folders (/tmp, /dev/shm) whose name carries the run's name. It fails when there was
# anything.

nothing_left() {
  local run=${PELNIRA_TEST_RUN:-} d f pid e ns link ours left=0 env=() cmd=() pids=() namespaces=() sockets=()
  # Every step is tried, whatever the one before it met (a process that ended meanwhile, say).
  local -
  set +e
  # Without a name every folder would match.
  if ! [[ "$run" =~ ^run[0-9]+x[0-9]+$ ]]; then
    echo "nothing_left: PELNIRA_TEST_RUN is not a run's name: '$run'" >&2
    return 2
  fi
  # The processes, read with builtins alone: nothing started for the look carries the mark itself.
  for d in /proc/[0-9]*; do
    pid=${d#/proc/}
    [ "$pid" = "$$" ] && continue
    mapfile -d '' env 2>/dev/null <"$d/environ" || continue
    ours=0
    for e in "${env[@]}"; do [ "$e" = "PELNIRA_TEST_RUN=$run" ] && ours=1; done
    if [ "$ours" = 1 ]; then pids+=("$pid"); fi
  done
  # The namespaces: by name, or by one of those processes.
  for f in /var/run/netns/*; do
    [ -e "$f" ] || continue
    ours=0
    [[ "${f##*/}" == *"$run"* ]] && ours=1
    for pid in "${pids[@]}"; do
      [ "$ours" = 0 ] || break
      [[ "/proc/$pid/ns/net" -ef "$f" ]] && ours=1
    done
    if [ "$ours" = 1 ]; then namespaces+=("${f##*/}"); fi
  done

  # Each named before anything goes.
  for pid in "${pids[@]}"; do
    mapfile -d '' cmd 2>/dev/null <"/proc/$pid/cmdline" || continue
    echo "left running by a test: $pid ${cmd[*]}"
    left=1
  done
  for ns in "${namespaces[@]}"; do
    local links=()
    mapfile -t links < <(ip -n "$ns" -o link show 2>/dev/null | awk -F': ' '$2 != "lo" { sub(/@.*/, "", $2); print $2 }')
    echo "left by a test: network namespace $ns${links[*]:+, with the links ${links[*]}}"
    left=1
    for link in "${links[@]}"; do
      if [ -S "/var/run/wireguard/$link.sock" ]; then sockets+=("/var/run/wireguard/$link.sock"); fi
    done
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      [[ " ${pids[*]} " == *" $pid "* ]] && continue
      mapfile -d '' cmd 2>/dev/null <"/proc/$pid/cmdline" || continue
      echo "  running in it: $pid ${cmd[*]}"
      pids+=("$pid")
    done
  done

  # What ends on SIGTERM takes down what it made itself (a run its world, a display its lock);
  # a moment for that (5 s at most), then SIGKILL.
  if ((${#pids[@]})); then
    kill -TERM "${pids[@]}" 2>/dev/null
    for _ in $(seq 50); do
      left_running "${pids[@]}" || break
      sleep 0.1
    done
    kill -KILL "${pids[@]}" 2>/dev/null
  fi
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  for f in "${sockets[@]}"; do
    echo "left by a test: $f"
    rm -f -- "$f"
  done
  # A test's throwaway user has their home in a folder of the test's.
  local account home
  while IFS=: read -r account _ _ _ _ home _; do
    [[ "$home" == *"$run"* ]] || continue
    echo "left by a test: the user $account"
    userdel "$account"
    left=1
  done < <(getent passwd)
  for f in /tmp/*"$run"* /dev/shm/*"$run"*; do
    [ -e "$f" ] || continue
    echo "left by a test: $f"
    rm -rf -- "$f"
    left=1
  done
  return "$left"
}

# Whether one of PIDS still runs (one that ended stays a zombie until its parent reaps it).
left_running() {
  local pid stat
  for pid; do
    read -r stat 2>/dev/null <"/proc/$pid/stat" || continue
    stat=${stat##*) }
    [ "${stat:0:1}" = Z ] || return 0
  done
  return 1
}
