#!/usr/bin/env bash
# The Windows stage of the test run: builds ulx_cpc.exe, ulx_pkulx.exe and the cross-built unit
# tests (scripts/build_windows.sh), runs those unit tests under Wine (ctest's emulator), then
# the end-to-end tests of the Linux build folder given (default build/) against ulx_cpc.exe
# under Wine, with the Linux simulator, ulx_bridge and ser2net on the other side. The Wine
# prefix is this run's own, with one wineserver kept running for all of it.
#
#   bash scripts/windows/test_wine.sh [LINUX_BUILD_DIR]
#
# The Linux build folder must hold the test programs (scripts/build.sh). ULX_JOBS: parallel
# tests (default 8).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
linux_build=$(cd "${1:-build}" && pwd)
jobs=${ULX_JOBS:-8}
start=$(date +%s)

ULX_WINDOWS_TESTS=1 bash scripts/build_windows.sh >/dev/null
win_build=${ULX_WINDOWS_BUILD:-$root/build-windows}
built=$(date +%s)

# shellcheck source=wine_prefix.sh
. scripts/windows/wine_prefix.sh
prefix=$(mktemp -d /tmp/ulx-wine.XXXXXX)
cleanup() {
  wine_prefix_stop
  rm -rf "$prefix"
}
trap cleanup EXIT
wine_prefix_start "$prefix"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
prefixed=$(date +%s)

status=0
echo "test_wine: unit tests under Wine"
(cd "$win_build" && ctest -j"$jobs" --timeout 120 --output-on-failure) || status=1
units=$(date +%s)

# End-to-end tests that are Linux's alone, each for its reason:
skip=(
  # Image names with control characters: Windows file names cannot hold them.
  'ImageCommands\.ImagePathsAreEscapedInTheLog'
  # The device lock names its holder from /proc and flock; on Windows share mode 0 refuses a
  # second open, which Wine does not enforce on its COM links.
  'PortLock\.'
  # Speeds the Linux host refuses are taken by SetCommState.
  'RadioE2e\.UartFailures'
  'TransferSpeedFaults\.EndAtTheOldSpeedOrNameWhereTheBoardIs/HostCannotTakeTheSpeed'
  # A secret file of another user is refused on both systems, each naming the owner its way.
  'BridgeAccess\.BothProgramsRefuseTheSameTokenFiles'
  # Windows has no SIGTERM; under Wine it ends the program at once.
  'RadioE2e\.ModemTestThroughRejectionsEndsOnSigterm'
  # A keys file that is a Linux symbolic link: Wine replaces the link instead of writing
  # through it (on Windows such links are rare; GetFinalPathNameByHandleW finds their target).
  'KeysFile\.RunsSharingTheFileKeepEveryKeyAndALinkIsWrittenThrough'
  # A pipe whose reader went away: Wine's C runtime reports EINVAL ("Invalid argument") where
  # Linux and Windows have a broken pipe; the run stops as it should, the word differs.
  'LostOutput\.AReaderThatGoesStopsTheFlashBeforeTheInstall'
  # The retry line names the program as it was run, here the Wine loader's path of the .exe.
  'ManyBoards\.FailingBoardsStopNoOtherAndAreNamedForTheRetry'
)
exclude=$(IFS='|'; echo "${skip[*]}")
echo "test_wine: end-to-end tests with ulx_cpc.exe"
(cd "$linux_build" &&
 ULX_TEST_WINDOWS_TOOL="$win_build/ulx_cpc.exe" ULX_TEST_WINE="$ULX_WINE" \
   ctest -j"$jobs" --timeout 300 -L '^(e2e|bridge)$' -E "$exclude" --output-on-failure) ||
  status=1
done_at=$(date +%s)
echo "test_wine: build $((built - start)) s, Wine prefix $((prefixed - built)) s," \
  "unit tests $((units - prefixed)) s, end-to-end tests $((done_at - units)) s"
exit $status
