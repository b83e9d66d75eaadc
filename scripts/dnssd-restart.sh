#!/usr/bin/env bash
# Restarts the avahi-daemon that dnssd-up.sh started, as a crash or an upgrade would: every
# client loses its connection to it. A daemon this project did not start is left alone.
set -euo pipefail
source "$(dirname "$0")/dnssd-lib.sh"

exec 9>"$DNSSD_LOCK_FILE"
flock 9

avahi_pid=$(dnssd_state_get avahi_pid)
avahi_start=$(dnssd_state_get avahi_start)
if [ -z "$avahi_pid" ] || ! dnssd_alive "$avahi_pid" ||
    [ "$(dnssd_starttime "$avahi_pid")" != "$avahi_start" ]; then
    echo "dnssd-restart: the running avahi-daemon was not started by dnssd-up.sh" >&2
    exit 2
fi

dnssd_stop avahi-daemon "$avahi_pid" "$avahi_start" /run/avahi-daemon/pid
dnssd_start_avahi
dnssd_wait_avahi_ready "${DNSSD_READY_TIMEOUT_S:-15}"
sed -i -e "s/^avahi_pid=.*/avahi_pid=$avahi_pid/" -e "s/^avahi_start=.*/avahi_start=$avahi_start/" \
    "$DNSSD_STATE_FILE"
echo "dnssd-restart: avahi-daemon restarted (pid $avahi_pid)"
