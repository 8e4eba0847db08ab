#!/bin/sh
# PlistBuddy -c "Print :KEY" FILE: prints /tmp/.zx-fakes/plistbuddy.out as the
# value. /tmp/.zx-fakes/plistbuddy.fail makes it fail with that file's text on
# standard error.
S=/tmp/.zx-fakes
echo "$*" >> "$S/plistbuddy.calls"
[ -f "$S/plistbuddy.fail" ] && { cat "$S/plistbuddy.fail" >&2; exit 1; }
[ $# -eq 3 ] && [ "$1" = "-c" ] && [ -f "$3" ] || { echo "File Doesn't Exist" >&2; exit 1; }
cat "$S/plistbuddy.out"
