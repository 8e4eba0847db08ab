#!/bin/sh
# ditto SRC DST: copies the directory SRC to DST, keeping links, modes and owners.
S=/tmp/.zx-fakes
echo "$*" >> "$S/ditto.calls"
[ $# -eq 2 ] || exit 2
[ -d "$1" ] || { echo "ditto: $1: No such file or directory" >&2; exit 1; }
mkdir -p "$2" && cp -a "$1/." "$2/"
