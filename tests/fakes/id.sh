#!/bin/sh
# id -u NAME: prints /tmp/.zx-fakes/id/NAME verbatim; an unknown name fails as id does.
S=/tmp/.zx-fakes
echo "$*" >> "$S/id.calls"
[ "$1" = "-u" ] || { echo "fake id: only -u NAME" >&2; exit 2; }
case "$2" in */*|"") echo "id: '$2': no such user" >&2; exit 1 ;; esac
if [ -f "$S/id/$2" ]; then cat "$S/id/$2"; exit 0; fi
echo "id: '$2': no such user" >&2
exit 1
