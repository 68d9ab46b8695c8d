# shellcheck shell=bash
# Sourced by the scripts that run Windows programs here: a Wine prefix of the caller's own,
# with no display, no Gecko or Mono installer, no debug chatter, and a persistent wineserver
# that keeps Wine's start-up (about 0.6 s a program without it, under 0.1 s with it) out of
# every run. ULX_WINE is the 64-bit loader. Windows programs start without address
# randomisation (setarch -R): a randomised layout now and then takes the address Wine maps its
# shared data at, and the program never starts ("failed to map the shared user data").
ULX_WINE=/usr/lib/wine/wine64

# $1: a folder that does not exist yet (or an empty one).
wine_prefix_start() {
  wine_prefix_make "$1"
  wine_server_start
}

# The prefix alone (about 11 s), no server left running.
wine_prefix_make() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  setarch -R wineboot -i >/dev/null 2>&1
  wineserver -w
}

wine_server_start() {
  # The server's own output (an object dump when it is stopped) goes to a file.
  wineserver -p >"$WINEPREFIX/wineserver.log" 2>&1
  # The first program under a new server starts Wine's services (services.exe, winedevice,
  # explorer), which stay with the server and keep that program's standard output open: a
  # caller reading it to its end (ctest's test listing) would wait for ever. They start here,
  # writing nowhere.
  setarch -R "$ULX_WINE" cmd.exe /c exit </dev/null >/dev/null 2>&1
}

# Links COM name $1 (COM5) to the Linux device $2 (/dev/pts/3) in the prefix.
wine_link_com() {
  local name
  name=$(echo "$1" | tr '[:upper:]' '[:lower:]')
  ln -sfn "$2" "$WINEPREFIX/dosdevices/$name"
}

wine_prefix_stop() {
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k >/dev/null 2>&1 || true; fi
}
