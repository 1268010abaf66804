#!/usr/bin/env bash
# Pictures a light file manager (PCManFM) showing the simulated terminal
# through vork mount, under a private Xvfb display.
#
#   tools/mount-screenshot.sh BUILD_DIR [OUT.png]   (default docs/mount-file-manager.png)
#
# Installs what only this picture needs when it is missing (pcmanfm, xwd from
# x11-apps, netpbm to turn the dump into PNG), as root or through sudo. Needs
# Xvfb (package xvfb), /dev/fuse, and the build's vork and vork-termsim.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

build=${1:?usage: tools/mount-screenshot.sh BUILD_DIR [OUT.png]}
out=${2:-$(dirname "$0")/../docs/mount-file-manager.png}
build=$(cd "$build" && pwd)
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
sim=$build/tools/termsim/vork-termsim
vork=$build/cli/vork
for program in "$sim" "$vork"; do
  [ -x "$program" ] || { echo "screenshot: $program is missing: build first" >&2; exit 1; }
done

missing=()
for package in pcmanfm x11-apps netpbm xvfb; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/mount-shot.XXXXXX")
xvfb_pid="" sim_pid="" mount_pid="" manager_pid=""
cleanup() {
  set +e
  [ -n "$manager_pid" ] && kill -TERM "$manager_pid" 2>/dev/null && wait "$manager_pid" 2>/dev/null
  [ -n "$mount_pid" ] && fusermount3 -u "$work/home/Terminal" 2>/dev/null
  [ -n "$mount_pid" ] && wait "$mount_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

start_xvfb 760x440 "$work"

# The terminal's files: what a stock-taking terminal might hold.
terminal=$work/terminal
mkdir -p "$terminal/scans/2026-12" "$terminal/prices" "$terminal/orders"
printf 'sku;count\n4006381333931;12\n' >"$terminal/scans/2026-12/aisle-04.csv"
head -c 48213 /dev/urandom >"$terminal/scans/2026-12/aisle-05.dat"
printf 'sku;price\n4006381333931;2.49\n' >"$terminal/prices/price-list.csv"
printf 'Grüße aus dem Lager\n' >"$terminal/Änderungen.txt"
head -c 181330 /dev/urandom >"$terminal/orders/order-0117.bin"
printf 'Hello from the terminal.\n' >"$terminal/readme.txt"
printf '[terminal]\nid=7\n' >"$terminal/setup.ini"
touch -d '2026-12-11 08:15' "$terminal/readme.txt" "$terminal/setup.ini"
touch -d '2026-12-12 17:42' "$terminal/scans/2026-12/aisle-04.csv"

"$sim" --root "$terminal" --pty "$work/com" >"$work/sim.out" 2>&1 &
sim_pid=$!
await "$work/sim.out" "ready" 1 10 || { cat "$work/sim.out" >&2; exit 1; }

mnt=$work/home/Terminal
mkdir -p "$mnt"
"$vork" -d "$work/com" mount -f "$mnt" 2>"$work/mount.out" &
mount_pid=$!
await "$work/mount.out" "mounted on" 1 20 || { cat "$work/mount.out" >&2; exit 1; }

# The file manager with a settings folder of its own: a detailed list, no
# side pane distractions, a window the size of the screen.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$XDG_CONFIG_HOME/pcmanfm/default" "$XDG_CONFIG_HOME/libfm"
cat >"$XDG_CONFIG_HOME/pcmanfm/default/pcmanfm.conf" <<CONF
[ui]
win_width=760
win_height=440
maximized=0
view_mode=list
show_hidden=0
sort=name;ascending;
side_pane_mode=places
CONF
cat >"$XDG_CONFIG_HOME/libfm/libfm.conf" <<CONF
[config]
thumbnail_local=0
thumbnail_max=0
CONF
dbus-run-session -- pcmanfm --no-desktop "$mnt" >"$work/pcmanfm.out" 2>&1 &
manager_pid=$!
for _ in $(seq 100); do
  xwininfo -root -tree 2>/dev/null | grep -q '"Terminal"' && break
  sleep 0.2
done
sleep 2  # let the window paint its list
xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$out"
echo "screenshot: $out"
