#!/usr/bin/env bash
# Undoes one dnssd-up.sh. When the last user is gone, stops the daemons that dnssd-up.sh
# started, and nothing else: a daemon that was already running is left alone.
set -euo pipefail
source "$(dirname "$0")/dnssd-lib.sh"

[ -f "$DNSSD_STATE_FILE" ] || exit 0
exec 9>"$DNSSD_LOCK_FILE"
flock 9

users=$(dnssd_state_get users)
users=$((${users:-0} - 1))
if [ "$users" -gt 0 ]; then
    sed -i "s/^users=.*/users=$users/" "$DNSSD_STATE_FILE"
    echo "dnssd-down: $users user(s) left, daemons kept"
    exit 0
fi

stop() { # name pid starttime pidfile
    local name=$1 pid=$2 start=$3 pidfile=$4
    [ -n "$pid" ] || return 0
    # The recorded start time guards against a pid that now belongs to someone else.
    if ! dnssd_alive "$pid" || [ "$(dnssd_starttime "$pid")" != "$start" ]; then
        return 0
    fi
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
        dnssd_alive "$pid" || break
        sleep 0.1
    done
    if dnssd_alive "$pid"; then
        kill -KILL "$pid" 2>/dev/null || true
        sleep 0.2
    fi
    if dnssd_alive "$pid"; then
        echo "dnssd-down: $name (pid $pid) did not stop" >&2
        return 1
    fi
    # A daemon that ended without cleaning up would make the next start refuse.
    if [ "$(cat "$pidfile" 2>/dev/null)" = "$pid" ]; then
        rm -f "$pidfile"
    fi
    echo "dnssd-down: stopped $name (pid $pid)"
}

status=0
# avahi first: it is a client of the bus.
stop avahi-daemon "$(dnssd_state_get avahi_pid)" "$(dnssd_state_get avahi_start)" \
    /run/avahi-daemon/pid || status=1
stop dbus-daemon "$(dnssd_state_get dbus_pid)" "$(dnssd_state_get dbus_start)" \
    /run/dbus/pid || status=1

if [ "$status" -eq 0 ]; then
    rm -f "$DNSSD_STATE_FILE" "$DNSSD_STATE_DIR/avahi-daemon.conf" "$DNSSD_STATE_DIR"/*.log
fi
exit "$status"
