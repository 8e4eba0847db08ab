#!/bin/sh
# launchctl print gui/UID: succeeds when /tmp/.zx-fakes/gui/UID exists.
S=/tmp/.zx-fakes
echo "$*" >> "$S/launchctl.calls"
if [ "$1" = "print" ]; then
  case "$2" in
    gui/*) uid=${2#gui/}
           case "$uid" in *[!0-9]*|"") exit 113 ;; esac
           if [ -e "$S/gui/$uid" ]; then echo "gui/$uid = { }"; exit 0; fi
           echo "Could not find domain for" >&2; exit 113 ;;
  esac
fi
exit 64
