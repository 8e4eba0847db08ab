#!/bin/sh
# The bundle's main program, version @VERSION@: with --server the session agent
# (which makes its IPC socket), otherwise a product window.
S=/tmp/.zx-fakes
V=@VERSION@
uid=$(ps -o uid= -p $$ | tr -d '[:space:]')
echo "$V Zandorix $uid $$ $*" >> "$S/started"
case " $* " in
  *" --server "*)
    if [ -e "$S/$V.agent-dies" ]; then exit 1; fi
    # The daemon ends once the agents are up, before the update commits.
    if [ -e "$S/$V.agent-stops-daemon" ] && [ "$uid" = 0 ]; then
      kill -KILL "$(cat "$S/jobs/system/com.tindrak.Zandorix_service")"
    fi
    /usr/bin/python3 -c 'import os, socket
d = "/tmp/Zandorix-%d" % os.getuid()
os.makedirs(d, exist_ok=True)
p = d + "/ipc"
if os.path.lexists(p): os.unlink(p)
socket.socket(socket.AF_UNIX).bind(p)' ;;
esac
while :; do sleep 1; done
