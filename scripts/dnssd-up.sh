#!/usr/bin/env bash
# Brings up a DNS-SD stack for the tests and the demo: the system D-Bus and an avahi-daemon
# confined to the loopback interface. A daemon that already answers is reused. What this script
# starts is recorded so that dnssd-down.sh stops exactly that; each up is paired with one down.
set -euo pipefail
source "$(dirname "$0")/dnssd-lib.sh"

READY_TIMEOUT_S=${DNSSD_READY_TIMEOUT_S:-15}

mkdir -p "$DNSSD_STATE_DIR"
exec 9>"$DNSSD_LOCK_FILE"
flock 9

users=$(dnssd_state_get users)
dbus_pid=$(dnssd_state_get dbus_pid)
dbus_start=$(dnssd_state_get dbus_start)
avahi_pid=$(dnssd_state_get avahi_pid)
avahi_start=$(dnssd_state_get avahi_start)

save_state() {
    cat >"$DNSSD_STATE_FILE.new" <<EOF
users=${users:-0}
dbus_pid=$dbus_pid
dbus_start=$dbus_start
avahi_pid=$avahi_pid
avahi_start=$avahi_start
EOF
    mv "$DNSSD_STATE_FILE.new" "$DNSSD_STATE_FILE"
}

if ! grep -Eq '^hosts:.*mdns4?(_minimal)?' /etc/nsswitch.conf 2>/dev/null; then
    echo "dnssd-up: note: /etc/nsswitch.conf has no mdns entry; names like host.local. will" \
        "not resolve through the system resolver (DNS-SD address queries still work)" >&2
fi

if dnssd_avahi_ready; then
    users=$((${users:-0} + 1))
    save_state
    echo "dnssd-up: reusing the running DNS-SD daemon"
    exit 0
fi

started=$(date +%s%N)

if ! dnssd_bus_answers; then
    mkdir -p /run/dbus
    # A pid file left by a bus that is gone makes dbus-daemon refuse to start.
    if [ -f /run/dbus/pid ] && ! dnssd_is "$(cat /run/dbus/pid 2>/dev/null || echo 0)" dbus-daemon; then
        rm -f /run/dbus/pid
    fi
    dbus_pid=$(dnssd_exec_clean dbus-daemon --system --fork --print-pid \
        2>"$DNSSD_STATE_DIR/dbus-daemon.log" | head -n 1)
    dbus_start=$(dnssd_starttime "$dbus_pid")
    save_state
    for _ in $(seq 1 50); do
        dnssd_bus_answers && break
        sleep 0.1
    done
    if ! dnssd_bus_answers; then
        echo "dnssd-up: the system D-Bus (pid $dbus_pid) does not answer" >&2
        exit 1
    fi
fi

if ! avahi-daemon -c 2>/dev/null; then
    dnssd_start_avahi
    save_state
fi

dnssd_wait_avahi_ready "$READY_TIMEOUT_S" || exit 1

users=$((${users:-0} + 1))
save_state
echo "dnssd-up: ready after $((($(date +%s%N) - started) / 1000000)) ms" \
    "(dbus pid ${dbus_pid:-reused}, avahi pid ${avahi_pid:-reused})"
