# Sourced by the scripts that run a test inside private network and mount namespaces
# (tests/hanging_lookup/run_hanging_lookups.sh, tests/ui/hosted/run_hosted.sh).
#
# missing WHAT      names the missing prerequisite and ends the script: status 77 (skipped), or 1
#                   when CI=true, where every prerequisite must be there.
# need_namespaces   what every such script needs: unshare, /usr/bin/python3 (its silent name
#                   server) and the permission to create namespaces.

missing() {
    echo "${0##*/}: prerequisite missing: $*" >&2
    [ "${CI:-}" = "true" ] && exit 1
    exit 77
}

need_namespaces() {
    command -v unshare >/dev/null || missing "unshare (util-linux)"
    [ -x /usr/bin/python3 ] || missing /usr/bin/python3
    unshare --net --mount true 2>/dev/null || missing "permission to create namespaces (run as root)"
}
