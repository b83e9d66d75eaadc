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

status=0
# avahi first: it is a client of the bus.
dnssd_stop avahi-daemon "$(dnssd_state_get avahi_pid)" "$(dnssd_state_get avahi_start)" \
    /run/avahi-daemon/pid || status=1
dnssd_stop dbus-daemon "$(dnssd_state_get dbus_pid)" "$(dnssd_state_get dbus_start)" \
    /run/dbus/pid || status=1

if [ "$status" -eq 0 ]; then
    rm -f "$DNSSD_STATE_FILE" "$DNSSD_STATE_DIR/avahi-daemon.conf" "$DNSSD_STATE_DIR"/*.log
fi
exit "$status"
