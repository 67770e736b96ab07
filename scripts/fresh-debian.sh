#!/usr/bin/env bash
# Tries the README's two commands as a new user would: makes a minimal Debian 12 system
# (debootstrap --variant=minbase), copies a clean clone of this checkout (its committed
# state) into it, and runs `bash scripts/run.sh` and then `bash scripts/test.sh` there as
# root, in a chroot with /proc, /dev and /dev/pts bound. Both commands' output goes to
# FOLDER/run.log and FOLDER/test.log; the last lines give each one's result and time.
# Everything mounted is unmounted at the end, also after a failure or an interruption.
#
#   sudo bash scripts/fresh-debian.sh [FOLDER]     (default: a new folder under /tmp)
#
# Needs root and a Debian machine; installs debootstrap when it is missing. The package
# mirror is the one this machine's own apt sources name for bookworm.
set -euo pipefail
# The whole script is one block, read before it runs: a checkout changed during the run
# (it takes a while) cannot change what runs.
{
repo="$(cd "$(dirname "$0")/.." && pwd)"

if [ "$(id -u)" != 0 ]; then
  echo "fresh-debian.sh must run as root (it runs debootstrap, mount and chroot)" >&2
  exit 1
fi

# The mirrors of this machine's apt sources, as "URI SUITE" lines for the bookworm suites,
# from the one-line format (sources.list) and the deb822 format (*.sources).
apt_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" {
           i = 2
           if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
           print $i, $(i + 1)
         }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush() {
           if (types ~ /(^| )deb( |$)/ && enabled != "no")
             for (u in uris) for (s in suites) print uris[u], suites[s]
           types = ""; enabled = ""; split("", uris); split("", suites)
         }
         /^[ \t]*#/ { next }
         /^[ \t]*$/ { flush(); next }
         {
           key = tolower($1); sub(/:$/, "", key)
           if (key == "types") { $1 = ""; types = $0 }
           else if (key == "enabled") enabled = tolower($2)
           else if (key == "uris") for (i = 2; i <= NF; i++) uris[i] = $i
           else if (key == "suites") for (i = 2; i <= NF; i++) suites[i] = $i
         }
         END { flush() }' "$f"
  done
}
sources="$(apt_sources | awk '$2 ~ /^bookworm(-updates|-security|\/updates)?$/' | sort -u)"
mirror="$(awk '$2 == "bookworm" { print $1; exit }' <<<"$sources")"
if [ -z "$mirror" ]; then
  echo "No bookworm mirror in /etc/apt/sources.list or /etc/apt/sources.list.d/*.sources" >&2
  exit 1
fi

command -v debootstrap >/dev/null || {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
}

folder="${1:-}"
if [ -z "$folder" ]; then
  folder="$(cd "$(mktemp -d /tmp/firmcaster-fresh-XXXXXX)" && pwd -P)"
else
  mkdir -p "$folder"
  folder="$(cd "$folder" && pwd -P)"
fi
root="$folder/root"
if [ -e "$root" ]; then
  echo "$root already exists: name a new folder" >&2
  exit 1
fi

debootstrap_pid=""
cleanup() {
  if [ -n "$debootstrap_pid" ]; then
    kill -TERM -- "-$debootstrap_pid" 2>/dev/null
    wait "$debootstrap_pid" 2>/dev/null
  fi
  # Processes left in the system (a Wine server, a virtual unit) would keep it mounted.
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -9 "${p#/proc/}" 2>/dev/null
  done
  sleep 0.5
  # Every mount under the new system, ours and any debootstrap left when it was stopped,
  # the deepest first.
  local m
  awk -v root="$root" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/self/mounts |
    sort -r | while read -r m; do
      umount "$m" 2>/dev/null || umount -l "$m" || echo "could not unmount $m" >&2
    done
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

echo "Making a minimal Debian 12 system in $root (mirror $mirror)"
start=$SECONDS
# In a process group of its own, waited for in the background: a signal stops the script at
# once, and the clean-up ends debootstrap with everything it started.
setsid debootstrap --variant=minbase bookworm "$root" "$mirror" >"$folder/debootstrap.log" 2>&1 &
debootstrap_pid=$!
code=0
wait $debootstrap_pid || code=$?
debootstrap_pid=""
if [ "$code" != 0 ]; then
  tail -20 "$folder/debootstrap.log"
  exit 1
fi
awk '{ print "deb", $1, $2, "main" }' <<<"$sources" >"$root/etc/apt/sources.list"
cp /etc/resolv.conf "$root/etc/resolv.conf"
echo "  done in $((SECONDS - start)) s"

git clone --quiet --no-hardlinks "$repo" "$root/root/firmcaster"
echo "Copied a clean clone of $repo ($(git -C "$repo" rev-parse --short HEAD)) to /root/firmcaster"

for m in proc dev dev/pts; do
  mount --bind "/$m" "$root/$m"
done

# One of the README's commands, run as it is in the checkout inside the new system.
results=()
failed=0
readme_command() {
  local log="$folder/$1.log" start=$SECONDS code=0
  echo "Running bash scripts/$1.sh (output: $log)"
  # Waited for in the background, so that a signal to this script stops it at once (the
  # clean-up ends what runs inside).
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /root/firmcaster && bash scripts/$1.sh" </dev/null >"$log" 2>&1 &
  wait $! || code=$?
  local took=$((SECONDS - start))
  tail -5 "$log" | sed 's/^/    /'
  results+=("bash scripts/$1.sh: exit code $code in $((took / 60)) min $((took % 60)) s")
  [ "$code" = 0 ] || failed=1
}
readme_command run
readme_command test

echo
echo "On a fresh Debian 12 (debootstrap --variant=minbase bookworm):"
printf '  %s\n' "${results[@]}"
exit $failed
}
