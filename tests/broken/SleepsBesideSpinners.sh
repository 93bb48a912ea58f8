#!/usr/bin/env bash
# SleepsBesideSpinners.sh MPHOST LIBRARY DESCRIPTION [EMULATOR]
# Validates a library whose create sleeps 60 ms on one processor shared with
# two busy processes: each sleep still counts whole in the library's own
# time, however long its thread then waits for the processor (under Wine a
# sleep yields the processor first, so that wait falls inside the sleep).
set -u
mphost=$1 library=$2 description=$3 emulator=${4:-}
# The first processor this test may run on.
processor=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
spinners=()
for _ in 1 2; do
    taskset -c "$processor" bash -c 'while :; do :; done' &
    spinners+=($!)
done
trap 'kill "${spinners[@]}" 2>/dev/null' EXIT
output=$(taskset -c "$processor" $emulator "$mphost" validate "$library" --description "$description" \
    --only module.timing 2>&1)
pattern="createModuleInstance takes ([6-9][0-9]|[1-9][0-9]{2,}) ms [(]median of 50[)] of its own time"
if ! grep -Eq "$pattern" <<<"$output"; then
    echo "expected \"$pattern\" in:"
    echo "$output"
    exit 1
fi
