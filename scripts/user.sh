# Whom a run as root is for, and running as them what is theirs; sourced by scripts/run and
# scripts/install-deps. The rule is the program's: a run started as root is for the user that
# SUDO_UID names (in the group SUDO_GID), else PKEXEC_UID, else the owner of HOME when that is
# not root; for nobody (root's own run: CI, the tests) when that is root or nothing names anyone.
#
# user_pick sets, for a user: user_uid, user_gid, user_name (empty for an id with no account),
# user_data_home and user_runtime (their XDG data and runtime folders as the program picks them;
# user_runtime is empty when they have none), and
#   as_user  a command's prefix that runs it as the user: their ids and groups, no capability, in
#            the environment the program gives itself (HOME theirs from the password database
#            unless the environment's is a folder of theirs, USER and LOGNAME, only XDG folders
#            and a TMPDIR of theirs, XDG_RUNTIME_DIR /run/user/UID when theirs, else the
#            environment's when theirs);
#   as_tree  the prefix for what writes in this checkout (the current folder): as_user, unless
#            the checkout is root's, whose files stay root's.
# For nobody all of them stay empty. Root's own part of a run for a user keeps its temporary files
# out of the user's TMPDIR. user_check_places ends a run for a user that could not write its
# files where an earlier run as root left them.

user_uid="" user_gid="" user_name="" user_data_home="" user_runtime=""
as_user=() as_tree=()

# An id as the program reads one: digits, below 2^32 - 1.
user_id_text() { [[ "$1" =~ ^[0-9]{1,10}$ ]] && ((10#$1 < 4294967295)); }

# user_theirs UID PATH: PATH, or the nearest folder above it that is there, belongs to UID.
user_theirs() {
  local p
  [[ "$2" == /* ]] || return 1
  p="$(realpath -m -s -- "$2")"
  until [ -e "$p" ]; do
    [ "$p" != / ] || return 1
    p="$(dirname -- "$p")"
  done
  [ "$(stat -L -c %u -- "$p")" = "$1" ]
}

user_pick() {
  [ "$(id -u)" -eq 0 ] || return 0
  local uid="" gid="" entry name="" pw_gid="" pw_home="" home="" home_theirs="" var value groups
  if user_id_text "${SUDO_UID:-}"; then
    uid=$((10#$SUDO_UID))
    if user_id_text "${SUDO_GID:-}"; then gid=$((10#$SUDO_GID)); fi
  elif user_id_text "${PKEXEC_UID:-}"; then
    uid=$((10#$PKEXEC_UID))
  elif [[ "${HOME:-}" == /* ]] && [ -d "$HOME" ]; then
    uid="$(stat -L -c %u -- "$HOME")"
  fi
  [ -n "$uid" ] && [ "$uid" != 0 ] || return 0
  if [[ "${HOME:-}" == /* ]] && [ -d "$HOME" ] && [ "$(stat -L -c %u -- "$HOME")" = "$uid" ]; then home_theirs=1; fi
  if entry="$(getent passwd "$uid")"; then
    IFS=: read -r name _ _ pw_gid _ pw_home _ <<<"$entry"
    gid="${gid:-$pw_gid}"
    if [ -n "$home_theirs" ]; then home=$HOME; else home=$pw_home; fi
  elif [ -n "$home_theirs" ]; then
    gid="${gid:-$(stat -L -c %g -- "$HOME")}"
    home=$HOME
  else
    echo "scripts/${0##*/} cannot run for user $uid: the password database has no such user, and HOME is not a folder of theirs." >&2
    exit 1
  fi
  user_uid=$uid user_gid=$gid user_name=$name

  # env's options (-u: unset) before its assignments.
  local unset_args=() set_args=("HOME=$home")
  if [ -n "$name" ]; then set_args+=("USER=$name" "LOGNAME=$name"); else unset_args+=(-u USER -u LOGNAME); fi
  for var in XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME; do
    value="${!var:-}"
    if [[ "$value" == /* ]] && ! user_theirs "$uid" "$value"; then unset_args+=(-u "$var"); fi
  done
  # Root's part unsets it below; the user's keeps it when it is theirs.
  if [[ "${TMPDIR:-}" == /* ]] && user_theirs "$uid" "$TMPDIR"; then set_args+=("TMPDIR=$TMPDIR"); fi
  user_data_home="$home/.local/share"
  if [[ "${XDG_DATA_HOME:-}" == /* ]] && user_theirs "$uid" "$XDG_DATA_HOME"; then user_data_home=$XDG_DATA_HOME; fi
  if [ -d "/run/user/$uid" ] && [ ! -L "/run/user/$uid" ] && [ "$(stat -c %u "/run/user/$uid")" = "$uid" ]; then
    user_runtime="/run/user/$uid"
  elif [ -n "${XDG_RUNTIME_DIR:-}" ] && user_theirs "$uid" "$XDG_RUNTIME_DIR"; then
    user_runtime=$XDG_RUNTIME_DIR
  fi
  if [ -n "$user_runtime" ]; then set_args+=("XDG_RUNTIME_DIR=$user_runtime"); else unset_args+=(-u XDG_RUNTIME_DIR); fi

  groups=--init-groups
  if [ -z "$name" ]; then groups=--clear-groups; fi
  as_user=(setpriv "--reuid=$uid" "--regid=$gid" "$groups" -- env "${unset_args[@]}" "${set_args[@]}")
  if [ "$(stat -c %u .)" != 0 ]; then as_tree=("${as_user[@]}"); fi
  unset TMPDIR
}

# user_check_places PATH...: ends the run, naming it, where a file or folder on the way to a PATH,
# below the first folder of the user's, is root's (an earlier run as root may have left it), so
# that the user cannot write there.
user_check_places() {
  local path p part owner theirs parts what
  for path in "$@"; do
    p="" theirs=""
    IFS=/ read -ra parts <<<"${path#/}"
    for part in "${parts[@]}"; do
      p="$p/$part"
      [ -e "$p" ] || [ -L "$p" ] || break
      owner="$(stat -c %u -- "$p")"
      if [ "$owner" = "$user_uid" ]; then
        theirs=1
      elif [ -n "$theirs" ] && [ "$owner" = 0 ]; then
        what="keep the run's files in it"
        [ -d "$p" ] || what="write it"
        echo "scripts/${0##*/}: $p belongs to root, so ${user_name:-user $user_uid} cannot $what. An earlier run as root may have made it: give it back (sudo chown -R ${user_name:-$user_uid}: '$p'), then start again." >&2
        exit 1
      fi
    done
  done
}
