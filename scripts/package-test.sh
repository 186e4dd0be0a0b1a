#!/usr/bin/env bash
# Checks the install files and the Debian package end to end:
#   1. cmake --install into a scratch DESTDIR lays out exactly the expected
#      files;
#   2. cpack -G DEB builds tavrix-http_*.deb with those files and its
#      Depends on libusb-1.0-0 and libssl3; lintian, where installed, finds no error;
#   3. dpkg -i puts binary, manual page, udev rule, unit and the tavrix
#      account in place, the usage text comes out, the service account can
#      run the gateway, and a reinstall keeps an edited rule file;
#   4. the two units carry what running as a notifying service needs and,
#      where systemd runs this machine, the packaged service comes up
#      against the receiver simulator and shows its status line;
#   5. dpkg -r and dpkg -P take everything away again.
#
# usage: scripts/package-test.sh [build_dir]
#   build_dir: an existing, built, unsanitised build tree to package; without
#   it the script configures and builds one of its own in a scratch folder.
#
# It installs a package, so it runs only as root, meant for a throwaway
# machine such as CI; elsewhere, or without dpkg, it exits 77 (skipped). It
# never touches a tavrix-http, a tavrix account or tavrix_http folders that
# were there before it, never leaves the package installed, and never runs
# twice at once.
set -euo pipefail

SKIP=77
PACKAGE=tavrix-http
ACCOUNT=tavrix
HOME_DIR=/var/lib/tavrix_http
CONF_DIR=/etc/tavrix_http
STEP_TIMEOUT=300        # seconds for any one build, packaging or dpkg step
LOCK_WAIT=600           # seconds to wait for another run to finish

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-}
work=""
installed=0
failures=0

say()  { printf 'package-test: %s\n' "$*"; }
skip() { say "SKIP: $*"; exit "$SKIP"; }
die()  { say "FAIL: $*"; exit 1; }
bad()  { say "FAIL: $*"; failures=$((failures + 1)); }
ok()   { say "ok: $*"; }
step() { timeout --kill-after=10 "$STEP_TIMEOUT" "$@"; }

check() {   # check DESCRIPTION COMMAND...: one assertion, counted
    local what=$1; shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}

cleanup() {
    local rc=$?
    if [ "$installed" -eq 1 ]; then
        say "cleanup: purging $PACKAGE"
        step dpkg --purge "$PACKAGE" >/dev/null 2>&1 || say "cleanup: dpkg --purge failed"
    fi
    [ -n "$work" ] && rm -rf "$work"
    exit "$rc"
}

# ---- preconditions --------------------------------------------------------

preconditions() {
    [ "$(id -u)" -eq 0 ] || skip "needs root to install a package"
    local tool
    for tool in dpkg dpkg-deb dpkg-query cmake cpack flock timeout getent; do
        command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
    done
}

machine_is_clean() {
    local status
    status=$(dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null || true)
    case "$status" in
        *" installed"|*config-files*|*half-*|*unpacked*)
            skip "$PACKAGE is already on this machine ($status); not touching it" ;;
    esac
    if getent passwd "$ACCOUNT" >/dev/null || getent group "$ACCOUNT" >/dev/null; then
        skip "an account named $ACCOUNT exists already; not touching it"
    fi
    local dir
    for dir in "$HOME_DIR" "$CONF_DIR"; do
        [ ! -e "$dir" ] || skip "$dir exists already; not touching it"
    done
}

take_lock() {
    local lock=/run/lock
    [ -d "$lock" ] || lock=/tmp
    exec 9>"$lock/tavrix-http-package-test.lock"
    flock -w "$LOCK_WAIT" 9 || die "another package test holds $lock/tavrix-http-package-test.lock"
}

# ---- build tree -----------------------------------------------------------

prepare_build() {
    if [ -n "$build" ]; then
        build=$(cd "$build" && pwd)
        [ -f "$build/CPackConfig.cmake" ] || die "$build has no CPackConfig.cmake"
        if grep -q '^TAVRIX_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
            die "$build is a sanitizer build; package an unsanitised one"
        fi
        # Make sure everything the install needs is built (it normally is).
        step cmake --build "$build" --target tavrix_http >/dev/null
        step cmake --build "$build" --target tavrix_http_man >/dev/null 2>&1 || true
    else
        build=$work/build
        say "configuring and building in $build"
        step cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DTAVRIX_SANITIZE=OFF -DTAVRIX_TESTS=OFF -DTAVRIX_BENCH=OFF >"$work/configure.log" 2>&1 ||
            { cat "$work/configure.log"; die "configure failed"; }
        step cmake --build "$build" -j "$(nproc)" >"$work/build.log" 2>&1 ||
            { tail -50 "$work/build.log"; die "build failed"; }
    fi
}

# The files an install must lay down under PREFIX, given DOC, the name of
# the doc folder. Documents and examples count where the tree has them.
expected_files() {
    local prefix=$1 doc=$2
    printf '%s\n' \
        "$prefix/bin/tavrix_http" \
        "$prefix/lib/systemd/system/tavrix_http.service" \
        "$prefix/lib/systemd/system/tavrix_http@.service" \
        "$prefix/lib/udev/rules.d/60-tavrix_http.rules" \
        "$prefix/share/man/man1/tavrix_http.1.gz" \
        "$prefix/share/doc/$doc/copyright" \
        "$prefix/share/doc/$doc/INSTALL.md"
    [ ! -f "$src/README.md" ] || echo "$prefix/share/doc/$doc/README.md"
    local example
    for example in rules.txt device.xml; do
        if [ -f "$src/examples/$example" ]; then
            echo "$prefix/share/doc/$doc/$example"
            echo "$prefix/share/tavrix_http/$example"
        fi
    done
}

# ---- 1. install from source -----------------------------------------------

test_install() {
    local dest=$work/destdir
    say "cmake --install into $dest"
    DESTDIR=$dest step cmake --install "$build" --prefix /usr/local >"$work/install.log" 2>&1 ||
        { cat "$work/install.log"; die "cmake --install failed"; }
    expected_files /usr/local tavrix_http | sort >"$work/install.expected"
    (cd "$dest" && find . -type f -o -type l) | sed 's|^\.||' | sort >"$work/install.found"
    if diff -u "$work/install.expected" "$work/install.found"; then
        ok "cmake --install lays down exactly the expected files"
    else
        bad "cmake --install lays down other files than expected (diff above)"
    fi
    check "installed binary is executable" test -x "$dest/usr/local/bin/tavrix_http"
    check "installed manual page is gzip data" gzip -t "$dest/usr/local/share/man/man1/tavrix_http.1.gz"
    check "installed unit is the source file" \
        cmp -s "$src/packaging/tavrix_http.service" "$dest/usr/local/lib/systemd/system/tavrix_http.service"
    check "installed template unit is the source file" \
        cmp -s "$src/packaging/tavrix_http@.service" "$dest/usr/local/lib/systemd/system/tavrix_http@.service"
}

# ---- 2. the package -------------------------------------------------------

build_package() {
    say "cpack -G DEB"
    step cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log"; die "cpack failed"; }
    local debs=("$work"/pkg/"$PACKAGE"_*.deb)
    if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
        die "cpack made no single $PACKAGE .deb"
    fi
    deb=${debs[0]}
    say "package: $(basename "$deb")"
}

test_package_contents() {
    dpkg-deb -c "$deb" >"$work/contents"
    awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' "$work/contents" | sort >"$work/package.found"
    { expected_files /usr "$PACKAGE"
      echo "/usr/share/doc/$PACKAGE/changelog.Debian.gz"
      echo "/usr/share/lintian/overrides/$PACKAGE"; } |
        sort >"$work/package.expected"
    if diff -u "$work/package.expected" "$work/package.found"; then
        ok "dpkg-deb -c lists exactly the expected files"
    else
        bad "the package holds other files than expected (diff above)"
    fi
    check "every packaged file belongs to root/root" \
        test -z "$(awk '$2 != "root/root"' "$work/contents")"

    local depends version
    depends=$(dpkg-deb -f "$deb" Depends)
    version=$(sed -n 's/^project(tavrix_http VERSION \([^ ]*\).*/\1/p' "$src/CMakeLists.txt")
    say "Depends: $depends"
    check "Depends names libusb-1.0-0" grep -Eq '(^|, )libusb-1\.0-0( |,|$)' <<<"$depends"
    check "Depends names libsystemd0" grep -Eq '(^|, )libsystemd0( |,|$)' <<<"$depends"
    check "Depends names libssl3" grep -Eq '(^|, )libssl3( |,|$)' <<<"$depends"
    check "Depends names libmosquitto1" grep -Eq '(^|, )libmosquitto1( |,|$)' <<<"$depends"
    check "Package is $PACKAGE" test "$(dpkg-deb -f "$deb" Package)" = "$PACKAGE"
    check "Version is the project's ($version-1)" test "$(dpkg-deb -f "$deb" Version)" = "$version-1"
    check "Maintainer, Section and Description are set" \
        test -n "$(dpkg-deb -f "$deb" Maintainer)" -a -n "$(dpkg-deb -f "$deb" Section)" \
        -a -n "$(dpkg-deb -f "$deb" Description)"
    dpkg-deb -I "$deb" >"$work/info"
    local script
    for script in postinst prerm postrm; do
        check "control holds an executable $script" grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " "$work/info"
    done
}

run_lintian() {
    if ! command -v lintian >/dev/null 2>&1; then
        say "lintian is not installed; its check is left out"
        return
    fi
    say "lintian $(basename "$deb"):"
    local rc=0
    step lintian --display-info "$deb" >"$work/lintian.log" 2>&1 || rc=$?
    grep -v '^running with root privileges' "$work/lintian.log" | sed 's/^/    /' || true
    # lintian exits 1 when it reports an error, anything else but 0 when it
    # could not check the package at all.
    if [ "$rc" -eq 0 ] && ! grep -q '^E: ' "$work/lintian.log"; then
        ok "lintian reports no error"
    elif [ "$rc" -eq 1 ]; then
        bad "lintian reports errors"
    else
        bad "lintian could not check the package (exit status $rc)"
    fi
}

# ---- 3. installed ---------------------------------------------------------

usage_text() {
    printf '%s\n' \
        "tavrix_http version $1" \
        "reads data from a tavrix device and sends the measurement data as http requests" \
        "usage:" \
        "tavrix_http [options] rule_file" \
        "options:" \
        "-v:	verbose" \
        "rule_file:	messages are sent according to this rule file"
}

test_usage() {
    local out rc=0 version
    version=$(dpkg-deb -f "$deb" Version); version=${version%-*}
    out=$(/usr/bin/tavrix_http </dev/null 2>&1) || rc=$?
    check "tavrix_http without argument exits 1" test "$rc" -eq 1
    check "tavrix_http without argument prints the seven usage lines" \
        test "$out" = "$(usage_text "$version")"
}

test_account() {
    local entry
    entry=$(getent passwd "$ACCOUNT" || true)
    check "system user $ACCOUNT exists" test -n "$entry"
    check "$ACCOUNT has home $HOME_DIR" test "$(cut -d: -f6 <<<"$entry")" = "$HOME_DIR"
    check "$ACCOUNT is a system user" test "$(cut -d: -f3 <<<"$entry")" -lt 1000
    check "group $ACCOUNT exists and is the user's group" \
        test "$(getent group "$ACCOUNT" | cut -d: -f3)" = "$(cut -d: -f4 <<<"$entry")"
    check "$HOME_DIR is a folder of group $ACCOUNT" test "$(stat -c %G "$HOME_DIR" 2>/dev/null)" = "$ACCOUNT"
    check "$CONF_DIR exists" test -d "$CONF_DIR"
    if [ -f "$src/examples/device.xml" ]; then
        check "the example device.xml was copied to $HOME_DIR" cmp -s "$src/examples/device.xml" "$HOME_DIR/device.xml"
    fi
    if [ -f "$src/examples/rules.txt" ]; then
        check "the example rules.txt was copied to $CONF_DIR, mode 640" \
            test "$(stat -c '%a %G' "$CONF_DIR/rules.txt" 2>/dev/null)" = "640 $ACCOUNT"
    fi
}

# As the service runs it: the tavrix account, its working directory, stdin
# from /dev/null. The gateway must read its rule file and keep running until
# it is stopped; without a receiver it sends nothing.
test_service_account_run() {
    [ -f "$CONF_DIR/rules.txt" ] || { say "no rule file installed; the service-account run is left out"; return; }
    command -v setpriv >/dev/null 2>&1 || { say "setpriv missing; the service-account run is left out"; return; }
    local out rc=0 uid gid
    uid=$(id -u "$ACCOUNT"); gid=$(id -g "$ACCOUNT")
    out=$(cd "$HOME_DIR" && timeout -s TERM 3 setpriv --reuid "$uid" --regid "$gid" --init-groups \
        /usr/bin/tavrix_http "$CONF_DIR/rules.txt" </dev/null 2>&1) || rc=$?
    check "as $ACCOUNT the gateway reads $CONF_DIR/rules.txt" grep -qF "read rulefile $CONF_DIR/rules.txt" <<<"$out"
    check "as $ACCOUNT with stdin from /dev/null it runs until stopped" test "$rc" -eq 124
}

test_installed() {
    check "binary /usr/bin/tavrix_http" test -x /usr/bin/tavrix_http
    check "manual page /usr/share/man/man1/tavrix_http.1.gz" test -f /usr/share/man/man1/tavrix_http.1.gz
    check "udev rule /usr/lib/udev/rules.d/60-tavrix_http.rules" test -f /usr/lib/udev/rules.d/60-tavrix_http.rules
    check "unit /usr/lib/systemd/system/tavrix_http.service" test -f /usr/lib/systemd/system/tavrix_http.service
    if command -v man >/dev/null 2>&1; then
        check "man renders the installed page" \
            grep -q "TEMPLATE LANGUAGE" <(MANWIDTH=80 man -P cat -l /usr/share/man/man1/tavrix_http.1.gz 2>/dev/null)
    fi
    if command -v groff >/dev/null 2>&1; then
        check "groff -ww finds nothing to warn about in the page" \
            test -z "$(zcat /usr/share/man/man1/tavrix_http.1.gz | groff -ww -man -Tutf8 -z 2>&1)"
    fi
    check "template unit /usr/lib/systemd/system/tavrix_http@.service" test -f /usr/lib/systemd/system/tavrix_http@.service
    if command -v systemd-analyze >/dev/null 2>&1; then
        local verify instance
        # verify looks the Documentation= pages up with man(1); a machine
        # without man cannot, and that says nothing about the unit.
        local -a verify_cmd=(systemd-analyze verify)
        command -v man >/dev/null 2>&1 || verify_cmd+=(--man=no)
        if verify=$(step "${verify_cmd[@]}" /usr/lib/systemd/system/tavrix_http.service 2>&1) && [ -z "$verify" ]; then
            ok "systemd-analyze verify accepts the unit"
        else
            printf '%s\n' "$verify" | sed 's/^/    /'
            bad "systemd-analyze verify complains about the unit"
        fi
        # A template is verified as one of its instances.
        mkdir -p "$work/units"
        instance=$work/units/tavrix_http@1-1.2.service
        cp /usr/lib/systemd/system/tavrix_http@.service "$instance"
        if verify=$(step "${verify_cmd[@]}" "$instance" 2>&1) && [ -z "$verify" ]; then
            ok "systemd-analyze verify accepts an instance of the template unit"
        else
            printf '%s\n' "$verify" | sed 's/^/    /'
            bad "systemd-analyze verify complains about the template unit"
        fi
    fi
    test_unit_fields /usr/lib/systemd/system/tavrix_http.service
    test_unit_fields /usr/lib/systemd/system/tavrix_http@.service
    check "the template's instance names the receiver's port and its rule file" \
        grep -qxF 'ExecStart=tavrix_http --keep=1h --receiver=%i /etc/tavrix_http/%i.rules' \
        /usr/lib/systemd/system/tavrix_http@.service
    test_account
    test_usage
    test_service_account_run
    test_service_under_systemd
}

# The lines that make a unit a notifying, watched, reloadable service.
test_unit_fields() {
    local unit=$1 field
    for field in 'Type=notify' 'NotifyAccess=main' 'WatchdogSec=60' \
        'ExecReload=/bin/kill -HUP $MAINPID'; do
        check "$(basename "$unit") has $field" grep -qxF "$field" "$unit"
    done
}

# Where systemd runs this machine and the simulator is built: the packaged
# service, run inside the simulator through a drop-in, must become
# "active (running)" (so READY=1 reached systemd) with a status line.
# Left out, with a note, everywhere else.
test_service_under_systemd() {
    if [ ! -d /run/systemd/system ] || ! command -v systemctl >/dev/null 2>&1; then
        say "systemd does not run this machine; the service start is left out"
        return
    fi
    local sim=$build/sim/tavrix_sim
    if [ ! -x "$sim" ]; then
        say "no simulator in $build; the service start is left out"
        return
    fi
    local dropin=/run/systemd/system/tavrix_http.service.d
    mkdir -p "$dropin"
    # The simulator is the main process here, so the gateway, its child,
    # must be allowed to notify. The stop signal goes to the simulator
    # alone, which passes it on: sent to the whole group, the gateway would
    # get it twice and end at once with 128 + the signal.
    printf '%s\n' '[Service]' 'NotifyAccess=all' 'KillMode=mixed' 'ExecStart=' \
        "ExecStart=$sim -- /usr/bin/tavrix_http --keep=1h $CONF_DIR/rules.txt" >"$dropin/package-test.conf"
    systemctl daemon-reload
    local status="" i
    step systemctl start tavrix_http.service || say "systemctl start failed"
    for i in $(seq 1 40); do
        status=$(systemctl status --no-pager tavrix_http.service 2>&1 || true)
        grep -Eq 'Status: "(receiver bus [0-9]+ device [0-9]+|no receiver), ' <<<"$status" && break
        sleep 0.5
    done
    check "the packaged service runs against the simulator (active (running))" \
        grep -q 'Active: active (running)' <<<"$status"
    check "systemctl status shows the gateway's status line" \
        grep -Eq 'Status: "(receiver bus [0-9]+ device [0-9]+|no receiver), ' <<<"$status"
    printf '%s\n' "$status" | sed -n '1,6p' | sed 's/^/    /'
    step systemctl stop tavrix_http.service || bad "systemctl stop failed"
    check "the service stops cleanly (exit status 0)" \
        test "$(systemctl show -p ExecMainStatus --value tavrix_http.service)" = 0
    rm -f "$dropin/package-test.conf"
    rmdir "$dropin" 2>/dev/null || true
    systemctl daemon-reload
}

# A second install over the first (an upgrade to the same version) runs the
# maintainer scripts again: they must succeed and keep what an admin edited.
test_reinstall_keeps_edits() {
    # Each marker in its file's own comment form, so both files stay valid.
    local marker="# edited by the package test"
    local xml_marker="<!-- edited by the package test -->"
    echo "$marker" >>"$CONF_DIR/rules.txt"
    echo "$xml_marker" >>"$HOME_DIR/device.xml"
    if step dpkg -i "$deb" >"$work/reinstall.log" 2>&1; then
        ok "a second dpkg -i succeeds"
    else
        cat "$work/reinstall.log"; bad "a second dpkg -i fails"
    fi
    check "the reinstall keeps an edited rules.txt" grep -qxF "$marker" "$CONF_DIR/rules.txt"
    check "the reinstall keeps an edited device.xml" grep -qxF "$xml_marker" "$HOME_DIR/device.xml"
}

# ---- 4. removed and purged ------------------------------------------------

test_remove_and_purge() {
    step dpkg -r "$PACKAGE" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; die "dpkg -r failed"; }
    local path
    for path in /usr/bin/tavrix_http /usr/share/man/man1/tavrix_http.1.gz \
        /usr/lib/udev/rules.d/60-tavrix_http.rules /usr/lib/systemd/system/tavrix_http.service \
        /usr/lib/systemd/system/tavrix_http@.service \
        "/usr/share/doc/$PACKAGE" /usr/share/tavrix_http "/usr/share/lintian/overrides/$PACKAGE"; do
        check "dpkg -r removes $path" test ! -e "$path"
    done
    check "dpkg -r keeps the configuration in $CONF_DIR" test -d "$CONF_DIR"

    step dpkg -P "$PACKAGE" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; die "dpkg -P failed"; }
    installed=0
    check "dpkg -P removes $CONF_DIR" test ! -e "$CONF_DIR"
    check "dpkg -P removes $HOME_DIR" test ! -e "$HOME_DIR"
    check "dpkg -P removes the user $ACCOUNT" test -z "$(getent passwd "$ACCOUNT" || true)"
    check "dpkg -P removes the group $ACCOUNT" test -z "$(getent group "$ACCOUNT" || true)"
    check "dpkg knows nothing of $PACKAGE afterwards" \
        test -z "$(dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -v not-installed || true)"
}

main() {
    preconditions
    take_lock
    machine_is_clean
    work=$(mktemp -d /tmp/tavrix-package-test.XXXXXX)
    trap cleanup EXIT
    trap 'exit 130' INT TERM

    prepare_build
    test_install
    build_package
    test_package_contents
    run_lintian

    say "dpkg -i $(basename "$deb")"
    installed=1
    step dpkg -i "$deb" >"$work/install-deb.log" 2>&1 || { cat "$work/install-deb.log"; die "dpkg -i failed"; }
    test_installed
    test_reinstall_keeps_edits
    test_remove_and_purge

    if [ "$failures" -ne 0 ]; then
        die "$failures check(s) failed"
    fi
    say "all checks passed"
}

main
