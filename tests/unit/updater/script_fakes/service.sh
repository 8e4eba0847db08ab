#!/bin/sh
# The bundle's service program, version @VERSION@: the daemon, or with
# --write-plists the writer of the launchd lists.
S=/tmp/.zx-fakes
V=@VERSION@
if [ "$1" = --write-plists ]; then
  echo "$V" >> "$S/write-plists.calls"
  stat -c '%u:%g %a %n' /Applications/Zandorix.app /Applications/Zandorix.app/Contents/MacOS/service \
    /Applications/Zandorix.app/Contents/MacOS/Zandorix /Applications/Zandorix.app/Contents/Info.plist \
    > "$S/write-plists.modes"
  if [ -e "$S/write-plists.signal" ]; then kill -"$(cat "$S/write-plists.signal")" "$PPID"; fi
  if [ -e "$S/write-plists.hang" ]; then while :; do sleep 1; done; fi
  if [ -e "$S/write-plists.fail" ]; then echo "Failed to write plists: no space left"; exit 1; fi
  echo "$V daemon list" > /Library/LaunchDaemons/com.tindrak.Zandorix_service.plist
  echo "$V agent list" > /Library/LaunchAgents/com.tindrak.Zandorix_server.plist
  exit 0
fi
echo "$V service 0 $$" >> "$S/started"
if [ -e "$S/$V.daemon-dies" ]; then exit 1; fi
mkdir -p /tmp/Zandorix-service
/usr/bin/python3 -c 'import os, socket, sys
p = sys.argv[1]
if os.path.lexists(p): os.unlink(p)
socket.socket(socket.AF_UNIX).bind(p)' /tmp/Zandorix-service/ipc_service
while :; do sleep 1; done
