#!/bin/sh
# who: prints /tmp/.zx-fakes/who.out as it stands.
S=/tmp/.zx-fakes
echo "$*" >> "$S/who.calls"
[ -f "$S/who.out" ] && cat "$S/who.out"
exit 0
