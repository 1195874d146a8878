#!/bin/bash
# The bundle's shared object exports exactly the three VST3 entry points and nothing else
# (test seams included stay hidden).
set -u

so="${1:?usage: check_exports.sh SHARED_OBJECT}"
[ -f "$so" ] || { echo "FAIL: no such file: $so"; exit 1; }

actual="$(nm -D --defined-only "$so" | awk '{ print $NF }' | sort)"
expected="$(printf '%s\n' GetPluginFactory ModuleEntry ModuleExit)"
echo "defined dynamic symbols:"
printf '%s\n' "$actual"
if [ "$actual" != "$expected" ]; then
    echo "FAIL: expected exactly: $(echo $expected)"
    exit 1
fi
echo "ok"
