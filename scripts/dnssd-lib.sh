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

# Starts an avahi-daemon confined to loopback; sets avahi_pid and avahi_start.
dnssd_start_avahi() {
    local conf=$DNSSD_STATE_DIR/avahi-daemon.conf
    # Loopback only: nothing is announced on a real network. lo carries no MULTICAST flag but
    # avahi accepts loopback interfaces anyway.
    cat >"$conf" <<'EOF'
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes

[reflector]
enable-reflector=no
EOF
    if [ -f /run/avahi-daemon/pid ] &&
        ! dnssd_is "$(cat /run/avahi-daemon/pid 2>/dev/null || echo 0)" avahi-daemon; then
        rm -f /run/avahi-daemon/pid
    fi
    # In the foreground of its own session rather than -D, so that its log is kept.
    (dnssd_exec_clean setsid avahi-daemon -f "$conf" </dev/null \
        >>"$DNSSD_STATE_DIR/avahi-daemon.log" 2>&1) &
    avahi_pid=$!
    avahi_start=$(dnssd_starttime "$avahi_pid" || true)
}

# Waits until avahi serves; the daemon's own pid file then names the process that does.
dnssd_wait_avahi_ready() { # timeout_s
    local deadline=$(($(date +%s) + $1)) served
    until dnssd_avahi_ready; do
        if [ -n "$avahi_pid" ] && ! dnssd_alive "$avahi_pid"; then
            echo "dnssd: avahi-daemon exited; its log:" >&2
            cat "$DNSSD_STATE_DIR/avahi-daemon.log" >&2 || true
            return 1
        fi
        if [ "$(date +%s)" -ge "$deadline" ]; then
            echo "dnssd: avahi-daemon not ready after ${1}s" >&2
            return 1
        fi
        sleep 0.1
    done
    if [ -n "$avahi_pid" ]; then
        served=$(cat /run/avahi-daemon/pid 2>/dev/null || echo 0)
        if [ "$served" != "$avahi_pid" ] && dnssd_is "$served" avahi-daemon; then
            avahi_pid=$served
            avahi_start=$(dnssd_starttime "$avahi_pid")
        fi
    fi
}

# Stops one daemon this project started, and nothing else.
dnssd_stop() { # name pid starttime pidfile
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
        echo "dnssd: $name (pid $pid) did not stop" >&2
        return 1
    fi
    # A daemon that ended without cleaning up would make the next start refuse.
    if [ "$(cat "$pidfile" 2>/dev/null)" = "$pid" ]; then
        rm -f "$pidfile"
    fi
    echo "dnssd: stopped $name (pid $pid)"
}
