#!/bin/bash
# An independent host reads the bundle: Ardour 7's VST3 scanner (Debian package "ardour"). The scanner
# exits 0 even when a plug-in fails, so its output is what we check.
set -u

bundle="${1:?usage: ardour_scan.sh BUNDLE}"
scanner=/usr/lib/ardour7/ardour-vst3-scanner
if [ ! -x "$scanner" ]; then
    echo "FAIL: $scanner not found (apt-get install -y --no-install-recommends ardour)"
    exit 1
fi

home="$(mktemp -d /tmp/tvardour-home-XXXXXX)"
report="$(mktemp /tmp/tvardour-out-XXXXXX)"
trap 'rm -rf "$home" "$report"' EXIT

# Started by this shell itself (a command substitution would put a subshell between), timeout and the
# scanner are each killed when the process that started them ends: neither outlives the test however
# it ends.
env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME HOME="$home" LD_LIBRARY_PATH=/usr/lib/ardour7 \
    setpriv --pdeathsig KILL timeout 120 setpriv --pdeathsig KILL "$scanner" -f -v "$bundle" > "$report" 2>&1
rc=$?
out="$(cat "$report")"
printf '%s\n' "$out"
echo "--- scanner exit code: $rc"

status=0
expect() {
    if printf '%s\n' "$out" | grep -qF -- "$1"; then
        echo "ok: $1"
    else
        echo "FAIL: missing in scanner output: $1"
        status=1
    fi
}

[ "$rc" -eq 0 ] || { echo "FAIL: scanner exit code $rc"; status=1; }
expect "FactoryInfo: 'Torvel'"
expect "Class count: 2"
expect "Class: 0 'Torvel Vey' 'Audio Module Class'"
expect "Component Controller Class"
expect "Found Plugin: Torvel Vey"
expect 'uid="ABCDEF019182FAEB7452766C74566579"'
expect 'name="Torvel Vey"'
expect 'vendor="Torvel"'
expect 'category="Fx"'
expect 'version="1.0.21"'
expect 'n_inputs="2" n_outputs="2" n_aux_inputs="0" n_aux_outputs="0" n_midi_inputs="0" n_midi_outputs="0"'
if printf '%s\n' "$out" | grep -q '^\[ERROR\]'; then
    echo "FAIL: the scanner reported errors"
    status=1
fi

# The plug-in ran inside the scanner with the temporary HOME: its log names the host and the format.
log="$home/.config/TorvelVey/torvel_vey.log"
if grep -q "host=Ardour | format=VST3 ===" "$log" 2>/dev/null; then
    echo "ok: plug-in log in the scanner's HOME"
else
    echo "FAIL: no banner with host=Ardour in $log"
    status=1
fi

exit $status
