#!/usr/bin/env bash
# Checks the install files and the Debian package end to end:
#   1. cmake --install into a scratch DESTDIR lays out exactly the expected
#      files;
#   2. cpack -G DEB builds tavrix-http_*.deb with those files and its
#      Depends on libusb-1.0-0 and libssl3; lintian finds no error and no
#      warning;
#   3. dpkg -i puts binary, manual page, udev rule, unit and the tavrix
#      account in place, the usage text comes out, the service account can
#      run the gateway, and a reinstall keeps an edited rule file;
#   4. the two units carry what running as a notifying service needs, their
#      sandbox rates 2.0 or below in systemd-analyze security, and,
#      where systemd runs this machine, the packaged service comes up
#      against the receiver simulator, in its sandbox, shows its status
#      line, delivers over http and https, reloads, is restarted by the
#      watchdog when it stalls, stops cleanly and makes no call its system
#      call filter refuses (see test_service_under_systemd);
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
    stop_helpers
    if [ -d "$SERVICE_DROPIN" ]; then
        systemctl stop "$SERVICE" >/dev/null 2>&1 || true
        rm -f "$SERVICE_DROPIN"/package-test*.conf
        rmdir "$SERVICE_DROPIN" 2>/dev/null || true
        systemctl daemon-reload >/dev/null 2>&1 || true
    fi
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
    check "Recommends names libmicrohttpd12" grep -Eq '(^|, )libmicrohttpd12( |,|$)' \
      <<<"$(dpkg-deb -f "$deb" Recommends)"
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
    # scripts/deps.sh installs lintian; a machine without it cannot show
    # that the package is clean.
    if ! command -v lintian >/dev/null 2>&1; then
        bad "lintian is not installed (scripts/deps.sh installs it)"
        return
    fi
    say "lintian $(basename "$deb"):"
    local rc=0
    # Errors and warnings fail the check; a tag may only be silenced in
    # packaging/debian/lintian-overrides, with its reason above it.
    step lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1 || rc=$?
    grep -v '^running with root privileges' "$work/lintian.log" | sed 's/^/    /' || true
    # lintian exits 1 when a tag of the --fail-on levels was emitted,
    # anything else but 0 when it could not check the package at all.
    if [ "$rc" -eq 0 ] && ! grep -Eq '^[EW]: ' "$work/lintian.log"; then
        ok "lintian reports no error and no warning"
    elif [ "$rc" -eq 1 ] || [ "$rc" -eq 0 ]; then
        bad "lintian reports errors or warnings"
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
    check "$HOME_DIR is the state directory of $ACCOUNT, mode 750" \
        test "$(stat -c '%a %U' "$HOME_DIR" 2>/dev/null)" = "750 $ACCOUNT"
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
    # With the unit's options: the spool is made in the state directory.
    rc=0
    out=$(cd "$HOME_DIR" && timeout -s TERM 3 setpriv --reuid "$uid" --regid "$gid" --init-groups \
        /usr/bin/tavrix_http --keep=7d --spool="$HOME_DIR/spool.db" "$CONF_DIR/rules.txt" </dev/null 2>&1) || rc=$?
    check "as $ACCOUNT with --spool it runs until stopped" test "$rc" -eq 124
    check "as $ACCOUNT it makes its spool in $HOME_DIR" test -f "$HOME_DIR/spool.db"
    check "the spool holds the schema (sqlite3 shell)" \
        test "$(sqlite3 "$HOME_DIR/spool.db" 'PRAGMA user_version' 2>/dev/null)" = 3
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
        local unit
        for unit in /usr/lib/systemd/system/tavrix_http.service "$instance"; do
            check_exposure "$unit"
        done
    fi
    test_unit_fields /usr/lib/systemd/system/tavrix_http.service
    test_unit_fields /usr/lib/systemd/system/tavrix_http@.service
    check "the template's instance names the receiver's port and its rule file" \
        grep -qxF 'ExecStart=tavrix_http --keep=7d --spool=/var/lib/tavrix_http/%i.spool.db --receiver=%i /etc/tavrix_http/%i.rules' \
        /usr/lib/systemd/system/tavrix_http@.service
    check "the unit keeps its readings in a spool in the state directory" \
        grep -qxF 'ExecStart=tavrix_http --keep=7d --spool=/var/lib/tavrix_http/spool.db /etc/tavrix_http/rules.txt' \
        /usr/lib/systemd/system/tavrix_http.service
    test_account
    test_usage
    test_service_account_run
    test_service_under_systemd
}

# systemd's rating of the unit's sandbox, 0 (tight) to 10 (none), must be
# 2.0 or below (--threshold counts in tenths).
SANDBOX_EXPOSURE_MAX=20
check_exposure() {
    local unit=$1 out rc=0 level
    out=$(step systemd-analyze security --offline=yes --threshold="$SANDBOX_EXPOSURE_MAX" \
        --no-pager "$unit" 2>&1) || rc=$?
    level=$(sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p' <<<"$out")
    if [ "$rc" -eq 0 ] && [ -n "$level" ]; then
        ok "systemd-analyze security rates $(basename "$unit") $level (2.0 or below)"
    else
        grep -F '✗' <<<"$out" | sed 's/^/    /' || true
        bad "systemd-analyze security rates $(basename "$unit") ${level:-?}, above 2.0"
    fi
}

# The lines that make a unit a notifying, watched, reloadable service.
test_unit_fields() {
    local unit=$1 field
    for field in 'Type=notify' 'NotifyAccess=main' 'WatchdogSec=60' \
        'ExecReload=/bin/kill -HUP $MAINPID' 'StateDirectory=tavrix_http'; do
        check "$(basename "$unit") has $field" grep -qxF "$field" "$unit"
    done
}

# Where systemd runs this machine and the simulator is built: the packaged
# service, sandbox and all, runs inside the simulator through a drop-in and
#   - becomes "active (running)" (READY=1 reached systemd) with a status line;
#   - delivers over http to a loopback web sink (websink);
#   - after its rule file was changed to an https URL (nginx in front of the
#     sink, with a certificate of the test's own CA) and systemctl reload,
#     delivers there;
#   - stalled with SIGSTOP, is ended by the watchdog and started again, and
#     delivers again;
#   - stops cleanly (exit status 0), with no system call refused on the way;
#   - run once more with the system call filter in logging mode (every call
#     the filter would refuse is logged by the kernel instead), makes no
#     call the filter refuses.
# Left out, with a note, everywhere else.
SERVICE=tavrix_http.service
SERVICE_DROPIN=/run/systemd/system/tavrix_http.service.d
SERVICE_WATCHDOG=10     # seconds: WatchdogSec of the drop-in, so a stall is seen soon
SERVICE_WAIT=60         # seconds for any one thing the service must do
sink_pid=""
nginx_pid=""

# wait_until SECONDS COMMAND...: true as soon as COMMAND succeeds.
wait_until() {
    local limit=$1 i; shift
    for ((i = 0; i < limit * 4; i++)); do
        "$@" && return 0
        sleep 0.25
    done
    "$@"
}

# The gateway of the running service: the simulator is the main process and
# the gateway its child.
gateway_pid() {
    local main
    main=$(systemctl show -p MainPID --value "$SERVICE")
    [ -n "$main" ] && [ "$main" != 0 ] && pgrep -P "$main" -x tavrix_http | head -n 1
}
service_active() { test "$(systemctl is-active "$SERVICE" 2>/dev/null)" = active; }
sink_saw() { grep -q " $1 " "$work/websink.out" 2>/dev/null; }
sink_count() { grep -c " $1 " "$work/websink.out" 2>/dev/null || true; }
sink_count_above() { test "$(sink_count "$1")" -gt "$2"; }
status_line_shown() {
    systemctl status --no-pager "$SERVICE" 2>&1 |
        grep -Eq 'Status: "(receiver bus [0-9]+ device [0-9]+|no receiver), '
}
nrestarts() { systemctl show -p NRestarts --value "$SERVICE"; }
gateway_restarted() {   # gateway_restarted OLD_PID
    local now
    now=$(gateway_pid || true)
    [ "$(nrestarts)" -ge 1 ] && service_active && [ -n "$now" ] && [ "$now" != "$1" ]
}

# The loopback web sink the service delivers to; its port is the one the
# system gave it.
start_sink() {
    "$build/sim/websink" -p 0 -a 127.0.0.1 >"$work/websink.out" 2>&1 &
    sink_pid=$!
    wait_until 10 grep -q '^websink: listening on ' "$work/websink.out" || return 1
    sink_port=$(sed -n 's|^websink: listening on http://127\.0\.0\.1:\([0-9]*\)/$|\1|p' "$work/websink.out")
    [ -n "$sink_port" ]
}

# A CA and a server certificate for 127.0.0.1 signed by it, made for this run.
make_test_pki() {
    local pki=$work/pki
    mkdir -p "$pki"
    step openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 2 -subj /CN=tavrix-package-test-ca \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
        >/dev/null 2>&1 &&
    step openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$pki/server.key" -out "$pki/server.csr" -subj /CN=127.0.0.1 >/dev/null 2>&1 &&
    printf 'subjectAltName=IP:127.0.0.1\n' >"$pki/server.ext" &&
    step openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
        -CAcreateserial -days 2 -extfile "$pki/server.ext" -out "$pki/server.pem" >/dev/null 2>&1
}

# nginx with TLS on loopback in front of the sink. nginx binds a port of its
# own choosing, so a few are tried; the one that is taken is given away.
start_tls_front() {
    local dir=$work/nginx port
    mkdir -p "$dir"
    for port in 18443 18444 18445 18446 18447 18448 18449 18450; do
        cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 16; }
http {
    access_log $dir/access.log;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $work/pki/server.pem;
        ssl_certificate_key $work/pki/server.key;
        location / { proxy_pass http://127.0.0.1:$sink_port; }
    }
}
CONF
        : >"$dir/error.log"
        /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' </dev/null >/dev/null 2>&1 &
        nginx_pid=$!
        if wait_until 10 test -s "$dir/nginx.pid" && kill -0 "$nginx_pid" 2>/dev/null; then
            tls_port=$port
            return 0
        fi
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
        nginx_pid=""
    done
    return 1
}

stop_helpers() {
    local pid
    for pid in "$nginx_pid" "$sink_pid"; do
        [ -n "$pid" ] || continue
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    nginx_pid=""
    sink_pid=""
}

# write_test_rules URL: the installed example rule file with URL as its
# server, readable by the service account alone.
write_test_rules() {
    sed "s|^E.*|E$1|" "$CONF_DIR/rules.txt" >"$CONF_DIR/package-test.rules.new"
    chown root:"$ACCOUNT" "$CONF_DIR/package-test.rules.new"
    chmod 640 "$CONF_DIR/package-test.rules.new"
    mv "$CONF_DIR/package-test.rules.new" "$CONF_DIR/package-test.rules"
}

# write_dropin NAME LINE...: a drop-in of the service, systemd told.
write_dropin() {
    local name=$1; shift
    mkdir -p "$SERVICE_DROPIN"
    printf '%s\n' '[Service]' "$@" >"$SERVICE_DROPIN/$name.conf"
    systemctl daemon-reload
}

# The kernel's log of system calls a seccomp filter logged (audit type
# 1326); empty where the kernel log cannot be read.
seccomp_log_all() { dmesg 2>/dev/null | grep 'type=1326' || true; }
kernel_log_readable() { dmesg 2>/dev/null | head -n 1 | grep -q .; }

test_service_under_systemd() {
    if [ ! -d /run/systemd/system ] || ! command -v systemctl >/dev/null 2>&1; then
        say "systemd does not run this machine; the service checks are left out"
        return
    fi
    local sim=$build/sim/tavrix_sim
    if [ ! -x "$sim" ] || [ ! -x "$build/sim/websink" ]; then
        say "no simulator or websink in $build; the service checks are left out"
        return
    fi
    local tool
    for tool in openssl pgrep; do
        command -v "$tool" >/dev/null 2>&1 || { bad "$tool is not installed; the service checks cannot run"; return; }
    done
    [ -x /usr/sbin/nginx ] || { bad "nginx is not installed; the service checks cannot run"; return; }
    start_sink || { stop_helpers; bad "websink did not start"; return; }
    make_test_pki || { stop_helpers; bad "openssl could not make the test certificates"; return; }
    start_tls_front || { cat "$work/nginx/error.log"; stop_helpers; bad "nginx with TLS did not start"; return; }
    install -o root -g "$ACCOUNT" -m 0644 "$work/pki/ca.pem" "$CONF_DIR/package-test-ca.pem"
    say "web sink on 127.0.0.1:$sink_port, nginx with TLS in front of it on 127.0.0.1:$tls_port"

    # The simulator is the main process here, so the gateway, its child,
    # must be allowed to notify. The stop signal goes to the simulator
    # alone, which passes it on: sent to the whole group, the gateway would
    # get it twice and end at once with 128 + the signal. A short watchdog
    # and restart delay let the stall below be seen within the test's time.
    write_dropin package-test 'NotifyAccess=all' 'KillMode=mixed' \
        "WatchdogSec=$SERVICE_WATCHDOG" 'RestartSec=1' 'ExecStart=' \
        "ExecStart=$sim -- /usr/bin/tavrix_http --keep=7d --spool=$HOME_DIR/spool.db --ca-file=$CONF_DIR/package-test-ca.pem $CONF_DIR/package-test.rules"

    service_run_checks
    service_logging_run

    stop_helpers
    rm -f "$SERVICE_DROPIN"/package-test*.conf "$CONF_DIR"/package-test*
    rmdir "$SERVICE_DROPIN" 2>/dev/null || true
    systemctl daemon-reload
}

service_run_checks() {
    local since
    since=$(date '+%Y-%m-%d %H:%M:%S')
    write_test_rules "http://127.0.0.1:$sink_port/package-test/http"
    step systemctl start "$SERVICE" || say "systemctl start failed"
    wait_until "$SERVICE_WAIT" status_line_shown || true
    local status
    status=$(systemctl status --no-pager "$SERVICE" 2>&1 || true)
    check "the packaged service runs against the simulator (active (running))" \
        grep -q 'Active: active (running)' <<<"$status"
    check "systemctl status shows the gateway's status line" status_line_shown
    printf '%s\n' "$status" | sed -n '1,6p' | sed 's/^/    /'
    check "the service delivers over http" wait_until "$SERVICE_WAIT" sink_saw /package-test/http

    # Reload onto an https URL: what reaches the sink now comes through nginx.
    write_test_rules "https://127.0.0.1:$tls_port/package-test/https"
    if step systemctl reload "$SERVICE"; then ok "systemctl reload succeeds"; else bad "systemctl reload fails"; fi
    check "after the reload the service delivers over https" \
        wait_until "$SERVICE_WAIT" sink_saw /package-test/https
    check "nginx took those requests over TLS and answered 200" \
        grep -q '"[A-Z]* /package-test/https[^"]*" 200 ' "$work/nginx/access.log"
    check "the service is still the one started (no restart so far)" test "$(nrestarts)" = 0

    # A gateway that stalls stops sending WATCHDOG=1; systemd must end it
    # and Restart= start it again.
    local stalled before
    stalled=$(gateway_pid || true)
    if [ -z "$stalled" ]; then
        bad "no gateway process under the service's simulator"
    else
        before=$(sink_count /package-test/https)
        say "stopping the gateway (pid $stalled) with SIGSTOP"
        kill -STOP "$stalled"
        check "the watchdog ends the stalled gateway and the service starts again" \
            wait_until $((SERVICE_WATCHDOG + SERVICE_WAIT)) gateway_restarted "$stalled"
        check "the journal tells of the watchdog's time-out" \
            grep -qi 'watchdog timeout' <(journalctl --no-pager -u "$SERVICE" --since "$since" 2>/dev/null)
        check "the restarted gateway delivers again" \
            wait_until "$SERVICE_WAIT" sink_count_above /package-test/https "$before"
    fi

    step systemctl stop "$SERVICE" || bad "systemctl stop failed"
    check "the service stops cleanly (exit status 0)" \
        test "$(systemctl show -p ExecMainStatus --value "$SERVICE")" = 0
    check "the service ends with result success" \
        test "$(systemctl show -p Result --value "$SERVICE")" = success
    local journal
    journal=$(journalctl --no-pager -u "$SERVICE" --since "$since" 2>/dev/null || true)
    check "the journal shows no process killed by the system call filter" \
        test -z "$(grep -E 'status=31/SYS|signal=SYS' <<<"$journal")"
    check "the journal shows no refused operation" \
        test -z "$(grep -i 'operation not permitted' <<<"$journal")"
}

# The same service with the system call filter replaced by its logging
# twin: every call outside the filter's set is let through and logged by
# the kernel (audit type 1326, "exe=" the program). The gateway must make
# none. (The simulator, the test's harness, is not held to it: GLib's
# threads try sched_setattr and go on without it.) nice(1) before the start makes one on purpose
# (setpriority), so an empty log is known to mean something. Where this
# script cannot read the kernel log (inside a container), the caller reads
# it: scripts/package-test-systemd.sh does, on the host.
service_logging_run() {
    local readable=0 before
    kernel_log_readable && readable=1
    before=$(seccomp_log_all | wc -l)
    write_dropin package-test-syscall-log 'SystemCallFilter=' \
        'SystemCallLog=~@system-service' \
        'SystemCallLog=@privileged @resources @mount @swap @reboot @raw-io @clock @module @cpu-emulation @debug @obsolete' \
        'ExecStartPre=/usr/bin/nice -n 1 /bin/true'
    write_test_rules "http://127.0.0.1:$sink_port/package-test/logged-http"
    say "the system call filter in logging mode"
    step systemctl restart "$SERVICE" || say "systemctl restart failed"
    check "with the filter logging, the service delivers over http" \
        wait_until "$SERVICE_WAIT" sink_saw /package-test/logged-http
    write_test_rules "https://127.0.0.1:$tls_port/package-test/logged-https"
    step systemctl reload "$SERVICE" || bad "systemctl reload fails with the filter logging"
    check "with the filter logging, the service delivers over https after a reload" \
        wait_until "$SERVICE_WAIT" sink_saw /package-test/logged-https
    step systemctl stop "$SERVICE" || bad "systemctl stop failed"
    check "with the filter logging, the service stops cleanly (exit status 0)" \
        test "$(systemctl show -p ExecMainStatus --value "$SERVICE")" = 0
    rm -f "$SERVICE_DROPIN/package-test-syscall-log.conf"
    systemctl daemon-reload
    if [ "$readable" -eq 0 ]; then
        say "the kernel log cannot be read here; the caller checks what the filter logged"
        return
    fi
    local logged
    logged=$(seccomp_log_all | tail -n +$((before + 1)))
    [ -z "$logged" ] || printf '%s\n' "$logged" | sed 's/^/    /'
    check "the kernel logged the call made on purpose (nice)" grep -qF 'comm="nice"' <<<"$logged"
    check "the gateway made no call the system call filter refuses" \
        test -z "$(grep -F 'exe="/usr/bin/tavrix_http"' <<<"$logged")"
}

# A second install over the first (an upgrade to the same version) runs the
# maintainer scripts again: they must succeed and keep what an admin edited.
test_reinstall_keeps_edits() {
    # Each marker in its file's own comment form, so both files stay valid.
    local marker="# edited by the package test"
    local xml_marker="<!-- edited by the package test -->"
    echo "$marker" >>"$CONF_DIR/rules.txt"
    echo "$xml_marker" >>"$HOME_DIR/device.xml"
    # An upgrade keeps the spool of kept readings.
    [ -f "$HOME_DIR/spool.db" ] || : >"$HOME_DIR/spool.db"  # an empty file is an empty database
    local spooled
    spooled=$(cksum <"$HOME_DIR/spool.db")
    if step dpkg -i "$deb" >"$work/reinstall.log" 2>&1; then
        ok "a second dpkg -i succeeds"
    else
        cat "$work/reinstall.log"; bad "a second dpkg -i fails"
    fi
    check "the reinstall keeps an edited rules.txt" grep -qxF "$marker" "$CONF_DIR/rules.txt"
    check "the reinstall keeps an edited device.xml" grep -qxF "$xml_marker" "$HOME_DIR/device.xml"
    check "the reinstall keeps the spool" test "$(cksum <"$HOME_DIR/spool.db" 2>/dev/null)" = "$spooled"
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
    check "dpkg -P removes $HOME_DIR, with the spool" test ! -e "$HOME_DIR"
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
