# Shared by dnssd-up.sh and dnssd-down.sh; sourced, not run.

DNSSD_STATE_DIR=${OMBRANT_DNSSD_STATE_DIR:-${XDG_RUNTIME_DIR:-/tmp}/ombrant-dnssd}
DNSSD_STATE_FILE=$DNSSD_STATE_DIR/state
DNSSD_LOCK_FILE=$DNSSD_STATE_DIR/lock

# Processes killed here are not always reaped (PID 1 may not wait for orphans), so a zombie
# still answers kill -0: look at the state field of /proc/PID/stat instead.
dnssd_alive() {
    local pid=$1 stat rest
    [ -r "/proc/$pid/stat" ] || return 1
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
    rest=${stat##*) }
    case ${rest%% *} in
    Z | X | x) return 1 ;;
    esac
    return 0
}

# Field 22 of /proc/PID/stat; with the pid it names one process even if the pid is reused.
dnssd_starttime() {
    local stat rest
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    rest=${stat##*) }
    # rest starts at field 3
    set -- $rest
    echo "${20}"
}

dnssd_is() { # pid comm
    dnssd_alive "$1" && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]
}

dnssd_bus_answers() {
    dbus-send --system --print-reply --reply-timeout=1000 --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1
}

# Server state 2 is AVAHI_SERVER_RUNNING: host name established, services can be published.
dnssd_avahi_ready() {
    dbus-send --system --print-reply --reply-timeout=1000 --dest=org.freedesktop.Avahi / \
        org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'
}

dnssd_state_get() { # key
    [ -f "$DNSSD_STATE_FILE" ] || return 0
    sed -n "s/^$1=//p" "$DNSSD_STATE_FILE" | tail -n 1
}

# Runs a command with no descriptor above 2: a daemon left behind must hold neither the lock nor
# a pipe of the caller (a log pipe that never closes would hang whoever reads it).
dnssd_exec_clean() {
    local fd
    for fd in $(ls "/proc/$BASHPID/fd"); do
        if [ "$fd" -gt 2 ]; then
            eval "exec $fd>&-" 2>/dev/null || true
        fi
    done
    exec "$@"
}
