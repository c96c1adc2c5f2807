# Sourced by ./dev and by the installer-tool launcher: one build tree's Wine prefix and its server, shared by
# every call that runs at the same time.
#
# The prefix gets one persistent server, started once and left running: a call never stops a server,
# because another call may be using it. Set-up (creating the prefix, starting the server) happens under a
# lock, once; later calls only check the record of the server they find, which costs no process start.

# Debian's wine64 comes without the preloader that reserves Windows' fixed addresses before anything else is
# mapped, so a new Wine process maps its shared user data page (0x7ffe0000) only after the kernel has placed
# everything else at random. About one start in 8,000 finds the page taken and ends at once
# with status 1 ("failed to map the shared user data: c0000018"), which the Windows parent sees as
# ERROR_INTERNAL_ERROR from CreateProcessW. With the kernel's address randomization off, which every child
# inherits, the page is always free (none in 25,000 starts here, against 11 in 85,000 with it on). A script
# calls this first, with its own arguments: it runs the script again that way when it is not yet so.
run_with_fixed_layout() {
  local personality
  read -r personality </proc/self/personality 2>/dev/null || return 0
  (((0x$personality & 0x0040000) != 0)) && return 0
  setarch "$(uname -m)" -R true 2>/dev/null || return 0
  exec setarch "$(uname -m)" -R "$BASH" "$0" "$@"
}

# With no locale in the environment (LANG unset, as after "su -" and in many containers and CI images, or
# the C locale), Wine maps file names through a code set that lacks Cyrillic, CJK and characters outside
# the BMP, and CreateDirectoryW of such a name fails with 2. Then the character type becomes UTF-8, which is
# all Wine reads for names; a locale the caller chose stays as it is.
use_utf8_without_locale() {
  case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
    "" | C | POSIX) ;;
    *) return 0 ;;
  esac
  # LC_ALL, where set, outweighs LC_CTYPE.
  if [ -n "${LC_ALL:-}" ]; then
    export LC_ALL=C.UTF-8
  else
    export LC_CTYPE=C.UTF-8
  fi
}

wine_environment() {
  export WINEPREFIX="$1" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
}

# The persistent server of the prefix, as "pid cwd" in the record: alive when that process still runs in
# the server directory it ran in (a pid alone may have been reused).
wine_server_recorded() {
  local record="$1/.persistent-server" pid directory
  [ -f "$record" ] || return 1
  read -r pid directory <"$record" || return 1
  [ -n "$pid" ] && [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$directory" ]
}

# Prints "pid cwd" of a running server of the prefix, persistent (started with -p, no time-out) or not as
# asked; nothing when there is none. Wine names a server's directory after the prefix's device and inode.
wine_server_running() {
  local prefix=$1 want=$2 suffix process directory arguments
  suffix=$(stat -c 'server-%D' "$prefix")-$(printf '%x' "$(stat -c %i "$prefix")")
  for process in /proc/[0-9]*; do
    directory=$(readlink "$process/cwd" 2>/dev/null) || continue
    [[ $directory == */"$suffix" ]] || continue
    arguments=$(tr '\0' ' ' <"$process/cmdline" 2>/dev/null) || continue
    [[ $arguments == *wineserver* ]] || continue
    if { [[ $arguments == *" -p " ]] && [ "$want" = persistent ]; } ||
       { [[ $arguments != *" -p " ]] && [ "$want" != persistent ]; }; then
      echo "${process#/proc/} $directory"
      return 0
    fi
  done
  return 1
}

# Makes sure the prefix exists and its persistent server runs. Wine's server and services inherit whatever
# descriptors start them: started here on /dev/null and without the lock's, they never hold a caller's
# pipes open, nor the lock for ever.
ensure_wine_server() {
  local prefix=$1 found lock
  wine_environment "$prefix"
  wine_server_recorded "$prefix" && return 0
  mkdir -p "$(dirname "$prefix")"
  exec {lock}>"$prefix.lock"
  flock "$lock"
  if ! wine_server_recorded "$prefix"; then
    # "booted": the prefix was made just now under the persistent server, whose first program (Wine makes
    # a new server's prefix before that program runs) started Wine's services on /dev/null.
    local booted=""
    if [ ! -f "$prefix/system.reg" ]; then
      # The persistent server first: made under a server of its own, the prefix would have to wait about
      # 5 s for that server to end before the persistent one could start. A starting server makes
      # C:\windows\system32 and syswow64 only where drive_c is there already (Wine's loader makes it before
      # it starts a server; without syswow64 Wine fails a DOS program's start with another error). The
      # first program is a plain wineboot: "wineboot -i" would make the prefix a second time and leave a
      # second set of services under the one server. The server writes the registry (system.reg) within
      # 30 s and when it ends; a prefix whose server was gone before that is made again.
      echo "== creating the Wine prefix $prefix" >&2
      mkdir -p "$prefix/drive_c"
      wineserver -p </dev/null >/dev/null 2>&1 {lock}>&- || true
      wine wineboot </dev/null >/dev/null 2>&1 {lock}>&-
      booted=yes
    fi
    found=$(wine_server_running "$prefix" persistent) || { found="" booted=""; }
    if [ -z "$found" ]; then
      # A server without -p (one a direct wine run started) ends a few seconds after its last process; a
      # program started as it ends fails to start (1359). It is waited for, never stopped: someone may
      # still be using it.
      wineserver -w </dev/null >/dev/null 2>&1 {lock}>&- || true
      wineserver -p </dev/null >/dev/null 2>&1 {lock}>&- || true
      found=$(wine_server_running "$prefix" persistent) || found=""
    fi
    if [ -z "$found" ]; then
      exec {lock}>&-
      echo "no Wine server could be started for $prefix" >&2
      return 1
    fi
    echo "$found" >"$prefix/.persistent-server"
    # Wine's services under this server, started on /dev/null; a prefix made under it has them already.
    [ -n "$booted" ] || wine wineboot </dev/null >/dev/null 2>&1 {lock}>&-
  fi
  exec {lock}>&-
}
