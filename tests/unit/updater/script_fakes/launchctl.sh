#!/bin/sh
# launchctl for the update script tests. A loaded job is a file
# /tmp/.zx-fakes/jobs/<domain>/<label> holding the pid of the process started for
# it (the bundle's own programs, as the job's user). A file fail/<request>
# holding a version makes that request fail while the installed bundle is of that
# version: load-daemon, load-agent, bootstrap-system, bootstrap-gui.
S=/tmp/.zx-fakes
J=$S/jobs
echo "$*" >> "$S/launchctl.calls"
mkdir -p "$J"

failing() {
  [ -e "$S/fail/$1" ] || return 1
  installed=$(sed -n 's/^V=//p' "$(daemon_exe "$2")" 2>/dev/null)
  [ "$(cat "$S/fail/$1")" = "$installed" ]
}

alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

label_of() { basename "$1" .plist; }

kind_of() {
  case "$1" in
    */LaunchDaemons/*) echo daemon ;;
    */LaunchAgents/*) echo agent ;;
    *) echo none ;;
  esac
}

app_of() {
  a=${1#com.tindrak.}
  a=${a%_service}
  echo "${a%_server}"
}

start_job() {
  key=$1
  uid=$2
  shift 2
  if [ -e "$J/$key" ] && alive "$(cat "$J/$key")"; then
    echo "service already loaded" >&2
    exit 5
  fi
  mkdir -p "$(dirname "$J/$key")"
  if [ "$uid" = 0 ]; then
    "$@" </dev/null >/dev/null 2>&1 &
  else
    setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@" </dev/null >/dev/null 2>&1 &
  fi
  echo $! > "$J/$key"
  exit 0
}

stop_job() {
  [ -e "$J/$1" ] || { echo "No such process" >&2; exit 3; }
  kill -TERM "$(cat "$J/$1")" 2>/dev/null
  rm -f "$J/$1"
  exit 0
}

daemon_exe() { echo "/Applications/$(app_of "$(label_of "$1")").app/Contents/MacOS/service"; }
agent_exe() {
  app=$(app_of "$(label_of "$1")")
  echo "/Applications/$app.app/Contents/MacOS/$app"
}
login_key() { echo "login/$(cat "$S/asid" 2>/dev/null || echo none)/$(label_of "$1")"; }

verb=$1
shift
session=
if [ "$verb" = load ] || [ "$verb" = unload ]; then
  while [ $# -gt 1 ]; do
    case "$1" in
      -w) shift ;;
      -S) session=$2; shift 2 ;;
      *) break ;;
    esac
  done
fi

case "$verb" in
  print)
    if [ "$1" = user/0 ]; then
      [ -e "$S/asid" ] || exit 113
      printf 'user/0 = {\n\tasid = %s\n}\n' "$(cat "$S/asid")"
      exit 0
    fi
    [ -e "$J/$1" ] || { echo "Could not find service" >&2; exit 113; }
    pid=$(cat "$J/$1")
    echo "$1 = {"
    if alive "$pid"; then printf '\tpid = %s\n\tstate = running\n' "$pid"; else printf '\tstate = not running\n'; fi
    echo "}"
    exit 0 ;;
  load)
    [ -f "$1" ] || exit 1
    failing "load-$(kind_of "$1")" "$1" && exit 1
    case "$(kind_of "$1"):$session" in
      daemon:) start_job "system/$(label_of "$1")" 0 "$(daemon_exe "$1")" ;;
      agent:LoginWindow) start_job "$(login_key "$1")" 0 "$(agent_exe "$1")" --server ;;
    esac
    exit 1 ;;
  unload)
    case "$(kind_of "$1"):$session" in
      daemon:) stop_job "system/$(label_of "$1")" ;;
      agent:LoginWindow) stop_job "$(login_key "$1")" ;;
    esac
    exit 1 ;;
  bootstrap)
    [ -f "$2" ] || exit 1
    case "$1:$(kind_of "$2")" in
      system:daemon)
        failing bootstrap-system "$2" && exit 1
        start_job "system/$(label_of "$2")" 0 "$(daemon_exe "$2")" ;;
      gui/*:agent)
        failing bootstrap-gui "$2" && exit 1
        start_job "$1/$(label_of "$2")" "${1#gui/}" "$(agent_exe "$2")" --server ;;
    esac
    exit 5 ;;
  bootout)
    stop_job "$1" ;;
  asuser)
    uid=$1
    shift
    echo "$uid $*" >> "$S/asuser.calls"
    exec "$@" ;;
esac
exit 64
