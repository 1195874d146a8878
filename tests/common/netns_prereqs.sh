# Sourced by the scripts that run a test inside private network and mount namespaces
# (tests/hanging_lookup/run_hanging_lookups.sh, tests/ui/hosted/run_hosted.sh).
#
# missing WHAT      names the missing prerequisite and ends the script: status 77 (skipped), or 1
#                   when CI=true, where every prerequisite must be there.
# need_namespaces   what every such script needs: unshare, /usr/bin/python3 (its silent name
#                   server) and the permission to create namespaces.
# start_silent_name_server DIR
#                   inside the namespaces (loopback up): a name server on 127.0.0.1:53 that takes
#                   every query and answers none, started in the background of the calling shell
#                   (its process id in $silent_name_server, for the caller to kill); its output goes
#                   to DIR/dns.out and DIR/dns.err. Fails when it did not come up within 30 s.
# start_holding_name_server DIR
#                   as start_silent_name_server, but every query over UDP is answered "truncated",
#                   so the resolver asks again over TCP, and every TCP connection is accepted and
#                   held open with no answer: a lookup then waits as long as the connection stays
#                   open. SIGUSR1 closes the held connections and every later one at once, which
#                   ends the lookups waiting on them.

missing() {
    echo "${0##*/}: prerequisite missing: $*" >&2
    [ "${CI:-}" = "true" ] && exit 1
    exit 77
}

need_namespaces() {
    command -v unshare >/dev/null || missing "unshare (util-linux)"
    [ -x /usr/bin/python3 ] || missing /usr/bin/python3
    unshare --net --mount --pid --fork --mount-proc true 2>/dev/null || missing "permission to create namespaces (run as root)"
}

# wait_name_server_ready DIR LABEL: waits up to 30 s for the name server started in DIR to say "ready".
wait_name_server_ready() {
    for _ in $(seq 1 300); do grep -q '^ready' "$1/dns.out" 2>/dev/null && return 0; sleep 0.1; done
    echo "$2 name server did not start" >&2
    cat "$1/dns.err" >&2
    return 1
}

start_silent_name_server() {
    local dir=$1
    /usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    s.recvfrom(4096)
' > "$dir/dns.out" 2> "$dir/dns.err" &
    silent_name_server=$!
    wait_name_server_ready "$dir" silent
}

start_holding_name_server() {
    local dir=$1
    /usr/bin/python3 -c '
import select, signal, socket
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 53))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind(("127.0.0.1", 53))
tcp.listen(256)
held = []
released = False
def release(*_):
    global released
    released = True
signal.signal(signal.SIGUSR1, release)
print("ready", flush=True)
while True:
    try:
        ready = select.select([udp, tcp], [], [], 0.2)[0]
    except InterruptedError:
        ready = []
    if released:
        for c in held:
            c.close()
        held.clear()
    for s in ready:
        if s is udp:
            query, peer = udp.recvfrom(4096)
            if len(query) >= 12:
                # The header with QR, TC and RA set (without RA an empty answer reads as a lame server), the question echoed, no records.
                udp.sendto(query[:2] + bytes([query[2] | 0x82, 0x80]) + query[4:6] + bytes(6) + query[12:], peer)
        else:
            c = tcp.accept()[0]
            if released:
                c.close()
            else:
                held.append(c)
' > "$dir/dns.out" 2> "$dir/dns.err" &
    silent_name_server=$!
    wait_name_server_ready "$dir" holding
}
