#!/bin/sh
# chown as macOS has it: owners change, set-user-ID and set-group-ID bits stay
# (Linux's chown clears them on files). "[-R] OWNER PATH...", through the real
# chown copied to /tmp/.zx-script/real-chown.
real=/tmp/.zx-script/real-chown
modes=/tmp/.zx-script/chown-modes.$$
flag=
if [ "$1" = -R ]; then flag=-R; shift; fi
owner=$1
shift
if [ -n "$flag" ]; then
  find "$@" ! -type l -exec stat -c '%a %n' {} + > "$modes" || exit 1
else
  stat -c '%a %n' "$@" > "$modes" || exit 1
fi
"$real" $flag "$owner" "$@" || { rm -f "$modes"; exit 1; }
while read -r mode name; do chmod "$mode" "$name"; done < "$modes"
rm -f "$modes"
