#!/usr/bin/env bash
# Runs scripts/package-test.sh inside a Debian 12 container that boots
# systemd, so that its service checks run too: the packaged unit, in its
# sandbox, comes up (READY=1 reaches systemd) against the receiver
# simulator, shows its status line, delivers over http and, after a reload
# onto an https URL, over https; stalled with SIGSTOP it is restarted by the
# watchdog; it stops cleanly; and with the system call filter logging
# instead of refusing, the kernel logs no call of the gateway's (read here,
# on the host: the container cannot read the kernel log). On a machine
# whose PID 1 is not systemd, such as CI, the plain package test leaves
# those checks out.
#
# usage: scripts/package-test-systemd.sh [build_dir]     (default build/release)
#
# Needs root and a Debian 12 package mirror: the one this machine's own apt
# sources name for bookworm (or $MIRROR), so the container installs from
# where the host does. The container's root file system is made once with
# debootstrap in $ROOTFS (default build/systemd-root) and kept for the next
# run; the source tree is bound into it at the same path. Not part of
# scripts/test.sh: it downloads a system (about two minutes the first time).
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
rootfs=${ROOTFS:-$src/build/systemd-root}
BOOT_WAIT=120     # seconds for the container's systemd to come up
STOP_WAIT=60      # seconds for it to power off

say() { printf 'package-test-systemd: %s\n' "$*"; }
die() { say "FAIL: $*"; exit 1; }

# The first mirror this machine's apt sources use for bookworm's main
# component, as apt itself reads them (one-line and deb822 files alike).
host_mirror() {
    apt-get indextargets --format '$(REPO_URI)' \
        'Created-By: Packages' 'Codename: bookworm' 'Component: main' 2>/dev/null |
        sed -n '1s|/*$||p'
}
mirror=${MIRROR:-$(host_mirror)}
[ -n "$mirror" ] || die "this machine's apt sources name no bookworm main mirror; set MIRROR"

[ "$(id -u)" -eq 0 ] || die "needs root to boot a container"
case $build in /*) ;; *) build=$src/$build ;; esac
[ -d "$build" ] || die "no build tree $build (build it first, e.g. with scripts/bench.sh or cmake)"

missing=()
command -v systemd-nspawn >/dev/null 2>&1 || missing+=(systemd-container)
command -v debootstrap >/dev/null 2>&1 || missing+=(debootstrap)
command -v nsenter >/dev/null 2>&1 || missing+=(util-linux)
if [ ${#missing[@]} -gt 0 ]; then
    say "installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# What package-test.sh needs to package the build tree, and what the
# simulator needs to run, inside the container.
inside_packages=(cmake dpkg-dev file git pkg-config g++ make
                 libusb-1.0-0-dev libssl-dev libsystemd-dev libumockdev-dev umockdev
                 libgtest-dev libgmock-dev libbenchmark-dev lintian
                 nginx-light openssl)
if [ ! -x "$rootfs/usr/lib/systemd/systemd" ]; then
    say "making the container's root in $rootfs (debootstrap bookworm)"
    rm -rf "$rootfs"
    mkdir -p "$(dirname "$rootfs")"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,passwd,procps \
        bookworm "$rootfs" "$mirror" >"$rootfs.log" 2>&1 || { tail -n 20 "$rootfs.log"; die "debootstrap failed"; }
fi
say "installing the build's packages in the container"
chroot "$rootfs" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${inside_packages[@]}" \
    >"$rootfs.apt.log" 2>&1 || { tail -n 20 "$rootfs.apt.log"; die "apt-get in the container failed"; }

# A git worktree keeps its repository elsewhere; the build reads the last
# commit's time from it, so that is bound too, read-only.
binds=(--bind="$src")
common=$(git -C "$src" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
case $common in ""|"$src"/*) ;; *) binds+=(--bind-ro="$common") ;; esac

say "booting the container"
# Its own network: loopback alone, so the test's servers meet nothing of the
# host's and the gateway reaches nothing beyond the container.
systemd-nspawn -q --register=no --keep-unit --private-network "${binds[@]}" -D "$rootfs" -b --console=pipe \
    >"$rootfs.boot.log" 2>&1 </dev/null &
nspawn=$!
leader=""
stop_container() {
    if [ -n "$leader" ]; then
        nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1 || true
    fi
    local i
    for ((i = 0; i < STOP_WAIT * 2; i++)); do
        kill -0 "$nspawn" 2>/dev/null || return 0
        sleep 0.5
    done
    kill -KILL "$nspawn" 2>/dev/null || true
}
trap stop_container EXIT

state=""
for ((i = 0; i < BOOT_WAIT * 2; i++)); do
    kill -0 "$nspawn" 2>/dev/null || { cat "$rootfs.boot.log"; die "the container did not boot"; }
    [ -n "$leader" ] || leader=$(pgrep -P "$nspawn" | head -n 1 || true)
    if [ -n "$leader" ]; then
        state=$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null || true)
        case $state in running|degraded) break ;; esac
    fi
    sleep 0.5
done
case $state in running|degraded) say "systemd in the container is $state" ;;
    *) die "systemd in the container did not come up (state: ${state:-none})" ;; esac

# The container cannot read the kernel log; here it can. The package test
# runs the service once with its system call filter logging instead of
# refusing (audit type 1326 lines): the call it makes on purpose (nice)
# must be there, and none of the gateway's or the simulator's.
seccomp_lines() { dmesg 2>/dev/null | grep 'type=1326' | sort || true; }
kernel_log=0
dmesg >/dev/null 2>&1 && kernel_log=1
seccomp_lines >"$rootfs.seccomp.before"

status=0
nsenter -t "$leader" -a env -C "$src" bash -c \
    "git config --global --add safe.directory '$src' && scripts/package-test.sh '$build'" || status=$?

if [ "$kernel_log" -eq 1 ]; then
    logged=$(comm -13 "$rootfs.seccomp.before" <(seccomp_lines))
    [ -z "$logged" ] || printf '%s\n' "$logged" | sed 's/^/    /'
    if grep -qF 'comm="nice"' <<<"$logged"; then
        say "ok: the kernel logged the call made on purpose (nice)"
    else
        say "FAIL: the kernel logged nothing of the filter's logging run"; status=1
    fi
    if grep -q 'exe="/usr/bin/tavrix_http"' <<<"$logged"; then
        say "FAIL: the gateway made a call the system call filter refuses"; status=1
    else
        say "ok: the gateway made no call the system call filter refuses"
    fi
    # The simulator is the test's harness, not what is packaged: what it
    # makes is shown, not failed. (GLib's threads try sched_setattr to copy
    # their creator's scheduling, and go on without it when it is refused.)
    sim_calls=$(grep -F 'exe="'"$build"'/sim/tavrix_sim"' <<<"$logged" |
        sed -n 's/.* syscall=\([0-9]*\) .*/\1/p' | sort -un | tr '\n' ' ')
    [ -z "$sim_calls" ] || say "note: the simulator made calls the filter refuses (numbers: $sim_calls)"
else
    say "the kernel log cannot be read on this machine either; the logging run is not checked"
fi
exit "$status"
