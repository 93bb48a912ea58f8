#!/usr/bin/env bash
# OwnDescriptorsOnly.sh MPHOST LIBRARY DESCRIPTION SCRIPT FOLDER
# validate and play a library that writes into every pipe it finds open,
# with a pipe of the caller's open at descriptor 63 (as a shell's
# `2> >(tee ...)` or make's jobserver leaves one): nothing reaches that pipe,
# and mphost names the write into its own channel.
set -u
mphost=$1 library=$2 description=$3 script=$4 folder=$5
rm -rf "$folder" && mkdir -p "$folder" && cd "$folder" || exit 1
mkfifo caller.fifo
# Read-write, so that opening it does not wait for a reader.
exec 63<>caller.fifo
status=0
"$mphost" validate "$library" --description "$description" --cycles 1 --report report.json >validate.out 2>&1
# (The report holds each message on one line; the screen folds them.)
if ! grep -q "the library wrote into a descriptor it did not open, mphost's channel" report.json; then
    echo "validate did not name the write into its channel:"
    cat validate.out
    status=1
fi
"$mphost" play "$script" --library "$library" --description "$description" >play.out 2>&1
if read -r -t 0 -u 63; then
    echo "the caller's pipe at descriptor 63 received bytes from the library:"
    timeout 1 head -c 16 <&63 | od -An -tx1
    status=1
fi
exit $status
