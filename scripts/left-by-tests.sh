# What the tests of this run of scripts/test left behind, sourced by it for its last stage. Every
# process it starts carries PELNIRA_TEST_RUN in its environment (unless it clears it), and what a
# test makes carries the run's name (tests/test_support/test_run.hpp): a test killed before it
# could remove what it made leaves it to nothing_left. After a kill of the whole test command the
# stage can be run by hand with the run's name that scripts/test printed first:
#   PELNIRA_TEST_RUN=runNxM bash -c 'source scripts/left-by-tests.sh && nothing_left'
#
# nothing_left names and removes: the processes that carry the run's mark; the network namespaces
# whose name carries the run's name or in which such a process runs, with what else runs in them
# and their links (which go with them), and the control sockets of their WireGuard devices (also
# those of a world of scripts/run, pelnira-run-PID-…, whose relays are gone); the user accounts
# whose home is in a folder of the run's (a test's throwaway user); the folders in the temporary
# folders (TMPDIR, /tmp, /dev/shm, /run) whose name carries the run's name, after what is mounted in
# them. A name carries the run's name as a whole word: run12x3 is not in run12x34. It fails when
# there was anything.
#
# It never takes what the test command itself is: the processes it runs in (this shell and those
# it was started from), their network namespaces and what runs there.

nothing_left() {
  local run=${PELNIRA_TEST_RUN:-} d f pid e ns link ours left=0 env=() cmd=() pids=() namespaces=() sockets=()
  local suite=() suite_ns=() folders=() mounts=()
  # Every step is tried, whatever the one before it met (a process that ended meanwhile, say).
  local -
  set +e
  # Without a name every folder would match.
  if ! [[ "$run" =~ ^run[0-9]+x[0-9]+$ ]]; then
    echo "nothing_left: PELNIRA_TEST_RUN is not a run's name: '$run'" >&2
    return 2
  fi
  # This shell and the processes it was started from, and their network namespaces.
  pid=$BASHPID
  while [[ "$pid" =~ ^[0-9]+$ ]] && [ "$pid" -gt 1 ]; do
    suite+=("$pid")
    [ -e "/proc/$pid/ns/net" ] && suite_ns+=("/proc/$pid/ns/net")
    read -r e 2>/dev/null <"/proc/$pid/stat" || break
    e=${e##*) }
    read -r _ pid _ <<<"$e"
  done
  # The processes, read with builtins alone: nothing started for the look carries the mark itself.
  for d in /proc/[0-9]*; do
    pid=${d#/proc/}
    left_in_suite "$pid" && continue
    mapfile -d '' env 2>/dev/null <"$d/environ" || continue
    ours=0
    for e in "${env[@]}"; do [ "$e" = "PELNIRA_TEST_RUN=$run" ] && ours=1; done
    if [ "$ours" = 1 ]; then pids+=("$pid"); fi
  done
  # The namespaces: by name, or by one of those processes; never one the test command runs in.
  for f in /var/run/netns/*; do
    [ -e "$f" ] || continue
    left_suite_namespace "$f" && continue
    ours=0
    left_by_name "${f##*/}" && ours=1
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
    # A world of scripts/run names its relays' devices for its pid; once they are gone (their
    # wireguard-go killed) only the names tie their sockets to it. A live process of that pid
    # that is not the run's is another's: its sockets stay.
    if [[ "$ns" =~ ^pelnira-run-([0-9]+)- ]]; then
      pid=${BASH_REMATCH[1]}
      if ! left_process "$pid" || [[ " ${pids[*]} " == *" $pid "* ]]; then
        for f in /var/run/wireguard/pnr"$pid"w*.sock; do
          if [[ "$f" =~ /pnr${pid}w[0-9]+\.sock$ ]] && [ -S "$f" ] && [[ " ${sockets[*]} " != *" $f "* ]]; then
            sockets+=("$f")
          fi
        done
      fi
    fi
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      [[ " ${pids[*]} " == *" $pid "* ]] && continue
      left_in_suite "$pid" && continue
      mapfile -d '' cmd 2>/dev/null <"/proc/$pid/cmdline" || continue
      echo "  running in it: $pid ${cmd[*]}"
      pids+=("$pid")
    done
  done

  # What ends on SIGTERM takes down what it made itself (a run its world, a display its lock);
  # a moment for that (15 s at most, as long as a test's own watchdog waits), then SIGKILL.
  if ((${#pids[@]})); then
    kill -TERM "${pids[@]}" 2>/dev/null
    for _ in $(seq 150); do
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
    left_by_name "$home" || continue
    echo "left by a test: the user $account"
    userdel "$account"
    left=1
  done < <(getent passwd)
  # Test folders follow TMPDIR; those that must be root's alone all the way down are below /run.
  for f in "${TMPDIR:-/tmp}"/* /tmp/* /dev/shm/* /run/*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    left_by_name "${f##*/}" || continue
    ours=1
    for d in "${folders[@]}"; do [[ "$d" -ef "$f" ]] && ours=0; done
    if [ "$ours" = 1 ]; then folders+=("$f"); fi
  done
  for f in "${folders[@]}"; do
    echo "left by a test: $f"
    left=1
    # What is mounted in it goes first, the deepest first; a folder with a mount still in it is not
    # removed: rm would go on into what is mounted there.
    mapfile -t mounts < <(mounts_under "$f")
    for d in "${mounts[@]}"; do
      echo "  mounted in it: $d"
      umount -l -- "$d" 2>/dev/null
    done
    mapfile -t mounts < <(mounts_under "$f")
    if ((${#mounts[@]})); then
      echo "nothing_left: $f still has mounts in it (${mounts[*]}); it stays" >&2
      continue
    fi
    rm -rf --one-file-system -- "$f"
  done
  return "$left"
}

# Whether NAME carries the run's name ($run of nothing_left) as a whole word.
left_by_name() {
  [[ "$1" =~ (^|[^[:alnum:]])"$run"([^[:alnum:]]|$) ]]
}

# Whether PID is one of the test command's own processes (suite of nothing_left).
left_in_suite() {
  [[ " ${suite[*]} " == *" $1 "* ]]
}

# Whether a process (not a thread of one: its ids are pids too) of PID runs.
left_process() {
  local key value
  while read -r key value; do
    if [ "$key" = Tgid: ]; then [ "$value" = "$1" ]; return; fi
  done 2>/dev/null <"/proc/$1/status"
  return 1
}

# Whether the network namespace at PATH is one that the test command's processes run in.
left_suite_namespace() {
  local own
  for own in "${suite_ns[@]}"; do [[ "$1" -ef "$own" ]] && return 0; done
  return 1
}

# The mount points at FOLDER or below it, the deepest first.
mounts_under() {
  awk -v top="$1" '
    function unescape(s) {
      while (match(s, /\\[0-7][0-7][0-7]/)) {
        s = substr(s, 1, RSTART - 1) sprintf("%c", (substr(s, RSTART + 1, 1) * 64) + (substr(s, RSTART + 2, 1) * 8) + substr(s, RSTART + 3, 1)) substr(s, RSTART + 4)
      }
      return s
    }
    { p = unescape($5); if (p == top || index(p, top "/") == 1) print length(p) "\t" p }
  ' /proc/self/mountinfo | sort -rn | cut -f2-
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
