#!/usr/bin/env bash
# run_scenario.sh STANDIN_EXE NAME: runs one stand-in scenario under Wine. Under a loaded machine
# Wine now and then fails to start the process at all (it exits at once and the program printed
# nothing); such a launch is tried again, up to twice. A scenario that ran and failed is never
# run again: its output and exit code are passed on as they are.
exe="$1"; name="$2"
out=$(mktemp); trap 'rm -f "$out"' EXIT
for try in 1 2 3; do
    wine "$exe" "$name" >"$out" 2>&1
    rc=$?
    if [ $rc -eq 0 ] || [ -s "$out" ]; then break; fi
    echo "run_scenario: wine exited with $rc before the scenario printed anything (try $try)" >&2
    sleep 1
done
cat "$out"
exit $rc
