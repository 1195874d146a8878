#!/bin/bash
# Starts the hosted test's browser listener (see listen_hosted.mjs): listen_hosted.sh WORK DONE_FILE
here=$(cd "$(dirname "$0")" && pwd)
exec node "$here/listen_hosted.mjs" "$1" "$2" > "$1/listener.log" 2>&1
