#!/bin/sh
# Swaps the installed application bundle for the staged one as one transaction.
# The service fills the values below (each one shell-quoted) and starts this as
# root in a session of its own; it takes no arguments. Every exit before the
# commit, also on HUP, INT or TERM, runs the rollback: old bundle, old launchd
# lists, jobs restarted and verified, and the failure marker that the next start
# of the update scheduler reads.

agent_plist={{agent_plist}}
session_uids={{session_uids}}
agent_label={{agent_label}}
app_name={{app_name}}
daemon_label={{daemon_label}}
daemon_plist={{daemon_plist}}
update_dir={{update_dir}}
app_bundle={{app_bundle}}
daemon_plist_backup={{daemon_plist_backup}}
agent_plist_backup={{agent_plist_backup}}
staged_source={{staged_source}}
# The group the two executables are installed set-group-ID with (Linux: the
# protected channel knows the product's images by it); empty where they stay
# root:wheel 755.
image_gid={{image_gid}}

PATH=/usr/bin:/bin:/usr/sbin:/sbin
export PATH

log_file="$update_dir/zandorix_root_update.log"
staged_bundle="$update_dir/staged.app"
failure_marker=/var/root/.zandorixupdate_failed
daemon_socket="/tmp/$app_name-service/ipc_service"
agent_exe="/Applications/$app_name.app/Contents/MacOS/$app_name"
user_bundle_prefix="/Applications/$app_name.app/"

rollback_done=0
bundle_swapped=0
stopping_loginwindow_asid=
stopping_agent_pids=
agent_pids=
daemon_pid=
stopping_daemon_pid=
gui_uids=

# Functions keep their working variables apart by a prefix of their own (POSIX sh
# has no locals); none of them is reentrant.

log() {
  echo "$1" >> "$log_file"
}

# --- launchd's job description -------------------------------------------------

job_pid() {
  printf '%s\n' "$1" | awk '/^[[:space:]]*pid = / {print $3; exit}'
}

job_running() {
  printf '%s\n' "$1" | grep -Eq '^[[:space:]]*state = running[[:space:]]*$'
}

loginwindow_asid() {
  lw_out=$(launchctl print user/0 2>/dev/null) || lw_out=
  lw_asid=$(printf '%s\n' "$lw_out" | awk '/^[[:space:]]*asid = [0-9]+[[:space:]]*$/ {print $3; exit}')
  case "$lw_asid" in
    '' | *[!0-9]*) return 1 ;;
  esac
  echo "$lw_asid"
}

# --- product processes ---------------------------------------------------------

candidates() {
  pgrep -u "$1" -x "$app_name" 2>/dev/null || true
}

process_args() {
  ps -p "$1" -o args= 2>/dev/null
}

has_server_flag() {
  printf '%s\n' "$1" | grep -Eq '(^|[[:space:]])--server([[:space:]]|$)'
}

agent_process_matches() {
  apm_uid=$(ps -p "$2" -o uid= 2>/dev/null | tr -d '[:space:]')
  [ "$apm_uid" = "$1" ] || return 1
  apm_args=$(process_args "$2")
  case "$apm_args" in
    *"$agent_exe"*) ;;
    *) return 1 ;;
  esac
  has_server_flag "$apm_args"
}

find_agent_pid() {
  for fap_pid in $(candidates "$1"); do
    fap_args=$(process_args "$fap_pid")
    case "$fap_args" in
      *"$agent_exe"*) ;;
      *) continue ;;
    esac
    if has_server_flag "$fap_args"; then
      echo "$fap_pid"
      return 0
    fi
  done
  return 1
}

launchd_agent_pid() {
  if ! lap_out=$(launchctl print "gui/$1/$agent_label" 2>/dev/null); then
    lap_out=$(launchctl print "user/$1/$agent_label" 2>/dev/null) || return 1
  fi
  lap_pid=$(job_pid "$lap_out")
  [ -n "$lap_pid" ] || return 1
  job_running "$lap_out" || return 1
  echo "$lap_pid"
}

# The login window has no gui/0 domain: its agent is found by its process.
agent_pid_for_uid() {
  if [ "$1" = 0 ]; then
    find_agent_pid 0
  else
    launchd_agent_pid "$1"
  fi
}

# --- agent jobs ----------------------------------------------------------------

bootstrap_agent() {
  if [ "$1" != 0 ]; then
    launchctl bootstrap "gui/$1" "$agent_plist" 2>/dev/null ||
      launchctl bootstrap "user/$1" "$agent_plist" 2>/dev/null ||
      launchctl load -w "$agent_plist" 2>/dev/null
  else
    launchctl load -w -S LoginWindow "$agent_plist" 2>/dev/null ||
      launchctl load -w "$agent_plist" 2>/dev/null
  fi
}

bootstrap_agents() {
  for ba_uid in $session_uids; do
    bootstrap_agent "$ba_uid" || return 1
  done
  return 0
}

# Requests only; stop_agents verifies the outcome.
bootout_agents() {
  stopping_loginwindow_asid=
  for bo_uid in $session_uids; do
    if [ "$bo_uid" != 0 ]; then
      launchctl bootout "gui/$bo_uid/$agent_label" >/dev/null 2>&1 || true
      launchctl bootout "user/$bo_uid/$agent_label" >/dev/null 2>&1 || true
    else
      launchctl unload -w -S LoginWindow "$agent_plist" >/dev/null 2>&1 || true
      stopping_loginwindow_asid=$(loginwindow_asid) || stopping_loginwindow_asid=
      if [ -n "$stopping_loginwindow_asid" ]; then
        launchctl bootout "login/$stopping_loginwindow_asid/$agent_label" >/dev/null 2>&1 || true
      fi
      launchctl bootout "user/0/$agent_label" >/dev/null 2>&1 || true
      launchctl bootout "system/$agent_label" >/dev/null 2>&1 || true
      launchctl unload -w "$agent_plist" >/dev/null 2>&1 || true
    fi
  done
}

capture_stopping_agent_pids() {
  stopping_agent_pids=
  for csa_uid in $session_uids; do
    for csa_pid in $(candidates "$csa_uid"); do
      if agent_process_matches "$csa_uid" "$csa_pid"; then
        stopping_agent_pids="$stopping_agent_pids $csa_pid"
      fi
    done
  done
}

terminate_agent_processes() {
  for tap_uid in $session_uids; do
    for tap_pid in $(candidates "$tap_uid"); do
      if agent_process_matches "$tap_uid" "$tap_pid"; then
        kill -KILL "$tap_pid" 2>/dev/null || true
      fi
    done
  done
}

agent_jobs_absent() {
  for aja_uid in $session_uids; do
    if [ "$aja_uid" != 0 ]; then
      if launchctl print "gui/$aja_uid/$agent_label" >/dev/null 2>&1 ||
        launchctl print "user/$aja_uid/$agent_label" >/dev/null 2>&1; then
        return 1
      fi
    else
      if launchctl print "system/$agent_label" >/dev/null 2>&1 ||
        launchctl print "user/0/$agent_label" >/dev/null 2>&1; then
        return 1
      fi
      if [ -n "$stopping_loginwindow_asid" ] &&
        launchctl print "login/$stopping_loginwindow_asid/$agent_label" >/dev/null 2>&1; then
        return 1
      fi
    fi
    if find_agent_pid "$aja_uid" >/dev/null; then
      return 1
    fi
  done
  return 0
}

captured_agent_pids_gone() {
  for cap_pid in $stopping_agent_pids; do
    if kill -0 "$cap_pid" 2>/dev/null; then
      return 1
    fi
  done
  return 0
}

agents_stopped() {
  captured_agent_pids_gone && agent_jobs_absent
}

stop_agents() {
  bootout_agents
  terminate_agent_processes
  sa_round=0
  while [ "$sa_round" -lt 30 ]; do
    sa_round=$((sa_round + 1))
    if agents_stopped; then
      sleep 2
      if agents_stopped; then
        return 0
      fi
    fi
    terminate_agent_processes
    sleep 1
  done
  return 1
}

capture_agent_snapshot() {
  agent_pids=
  for cas_uid in $session_uids; do
    cas_pid=$(agent_pid_for_uid "$cas_uid") || cas_pid=
    [ -n "$cas_pid" ] || return 1
    [ -S "/tmp/$app_name-$cas_uid/ipc" ] || return 1
    kill -0 "$cas_pid" 2>/dev/null || return 1
    agent_process_matches "$cas_uid" "$cas_pid" || return 1
    agent_pids="$agent_pids $cas_uid:$cas_pid"
  done
  return 0
}

agent_snapshot_stable() {
  for ass_entry in $agent_pids; do
    ass_uid=${ass_entry%%:*}
    ass_pid=${ass_entry#*:}
    ass_now=$(agent_pid_for_uid "$ass_uid") || return 1
    [ "$ass_now" = "$ass_pid" ] || return 1
    [ -S "/tmp/$app_name-$ass_uid/ipc" ] || return 1
    kill -0 "$ass_pid" 2>/dev/null || return 1
    agent_process_matches "$ass_uid" "$ass_pid" || return 1
  done
  return 0
}

agent_ready() {
  ar_round=0
  while [ "$ar_round" -lt 30 ]; do
    ar_round=$((ar_round + 1))
    if capture_agent_snapshot; then
      sleep 2
      if agent_snapshot_stable; then
        return 0
      fi
    fi
    sleep 1
  done
  return 1
}

# --- graphical product processes -----------------------------------------------

user_bundle_pids() {
  for ubp_uid in $session_uids; do
    for ubp_pid in $(candidates "$ubp_uid"); do
      case "$(process_args "$ubp_pid")" in
        *"$user_bundle_prefix"*) echo "$ubp_pid" ;;
      esac
    done
  done
}

terminate_user_bundle_processes() {
  for tub_pid in $(user_bundle_pids); do
    kill -KILL "$tub_pid" 2>/dev/null || true
  done
}

user_bundle_processes_absent() {
  [ -z "$(user_bundle_pids)" ]
}

stop_user_bundle_processes() {
  terminate_user_bundle_processes
  sub_round=0
  while [ "$sub_round" -lt 30 ]; do
    sub_round=$((sub_round + 1))
    if user_bundle_processes_absent; then
      sleep 2
      if user_bundle_processes_absent; then
        return 0
      fi
    fi
    terminate_user_bundle_processes
    sleep 1
  done
  return 1
}

# --- the daemon job ------------------------------------------------------------

capture_stopping_daemon_pid() {
  csd_out=$(launchctl print "system/$daemon_label" 2>/dev/null) || csd_out=
  stopping_daemon_pid=$(job_pid "$csd_out")
}

daemon_stopped() {
  if [ -n "$stopping_daemon_pid" ] && kill -0 "$stopping_daemon_pid" 2>/dev/null; then
    return 1
  fi
  if launchctl print "system/$daemon_label" >/dev/null 2>&1; then
    return 1
  fi
  return 0
}

stop_daemon() {
  capture_stopping_daemon_pid
  launchctl bootout "system/$daemon_label" >/dev/null 2>&1 ||
    launchctl unload -w "$daemon_plist" >/dev/null 2>&1 || true
  sd_round=0
  while [ "$sd_round" -lt 30 ]; do
    sd_round=$((sd_round + 1))
    if daemon_stopped; then
      sleep 2
      if daemon_stopped; then
        return 0
      fi
    fi
    sleep 1
  done
  return 1
}

daemon_snapshot_stable() {
  [ -n "$daemon_pid" ] || return 1
  dss_out=$(launchctl print "system/$daemon_label" 2>/dev/null) || return 1
  [ "$(job_pid "$dss_out")" = "$daemon_pid" ] || return 1
  job_running "$dss_out" || return 1
  [ -S "$daemon_socket" ] || return 1
  kill -0 "$daemon_pid" 2>/dev/null
}

daemon_ready() {
  daemon_pid=
  dr_round=0
  while [ "$dr_round" -lt 30 ]; do
    dr_round=$((dr_round + 1))
    dr_out=$(launchctl print "system/$daemon_label" 2>/dev/null) || dr_out=
    dr_pid=$(job_pid "$dr_out")
    if [ -n "$dr_pid" ] && job_running "$dr_out" && [ -S "$daemon_socket" ] &&
      kill -0 "$dr_pid" 2>/dev/null; then
      daemon_pid=$dr_pid
      sleep 2
      if daemon_snapshot_stable; then
        return 0
      fi
    fi
    sleep 1
  done
  return 1
}

load_daemon() {
  launchctl load -w "$daemon_plist" || launchctl bootstrap system "$daemon_plist"
}

# --- the new version's launchd lists -------------------------------------------

write_new_plists() {
  "/Applications/$app_name.app/Contents/MacOS/service" --write-plists > "$update_dir/write-plists.log" 2>&1 &
  wnp_pid=$!
  wnp_round=0
  while [ "$wnp_round" -lt 60 ]; do
    wnp_round=$((wnp_round + 1))
    if ! kill -0 "$wnp_pid" 2>/dev/null; then
      wait "$wnp_pid"
      return
    fi
    sleep 1
  done
  kill -TERM "$wnp_pid" 2>/dev/null || true
  sleep 1
  kill -KILL "$wnp_pid" 2>/dev/null || true
  wait "$wnp_pid" 2>/dev/null || true
  return 124
}

# --- rollback ------------------------------------------------------------------

restore_old_bundle() {
  [ "$bundle_swapped" = 1 ] || return 0
  if [ ! -d "$app_bundle.bak" ] || [ -L "$app_bundle.bak" ]; then
    log "[root-update] CRITICAL: valid application backup is unavailable"
    return 1
  fi
  if [ -e "$app_bundle" ] || [ -L "$app_bundle" ]; then
    if [ -e "$app_bundle.failed-update" ] || [ -L "$app_bundle.failed-update" ] ||
      ! mv "$app_bundle" "$app_bundle.failed-update"; then
      log "[root-update] CRITICAL: could not vacate failed bundle safely"
      return 1
    fi
  fi
  if ! mv "$app_bundle.bak" "$app_bundle"; then
    log "[root-update] CRITICAL: failed to restore application bundle"
    if [ ! -e "$app_bundle" ] && [ ! -L "$app_bundle" ]; then
      mv "$app_bundle.failed-update" "$app_bundle" 2>/dev/null || true
    fi
    return 1
  fi
  rm -rf "$app_bundle.failed-update" 2>/dev/null || true
  bundle_swapped=0
  return 0
}

rollback_transaction() {
  if [ "$rollback_done" != 0 ]; then
    return 0
  fi
  rollback_done=1
  # A further signal must not cut the restoration short; a caught signal (unlike an
  # ignored one) reaches the programs started from here with its default action.
  trap : HUP INT TERM
  rbt_failed=0
  stop_daemon || rbt_failed=1
  capture_stopping_agent_pids
  stop_agents || rbt_failed=1
  restore_old_bundle || rbt_failed=1
  cp "$daemon_plist_backup" "$daemon_plist" || rbt_failed=1
  cp "$agent_plist_backup" "$agent_plist" || rbt_failed=1
  touch "$failure_marker" || rbt_failed=1
  load_daemon || rbt_failed=1
  daemon_ready || rbt_failed=1
  bootstrap_agents || rbt_failed=1
  agent_ready || rbt_failed=1
  if [ "$rbt_failed" = 0 ]; then
    daemon_snapshot_stable || rbt_failed=1
    agent_snapshot_stable || rbt_failed=1
  fi
  if [ "$rbt_failed" != 0 ]; then
    log "[root-update] CRITICAL: rollback restoration failed"
  else
    log "[root-update] Rollback daemon and agents verified healthy"
  fi
}

fail() {
  log "$1"
  exit 1
}

discard_staging() {
  rm -rf "$staged_bundle" 2>/dev/null || true
}

trap rollback_transaction EXIT
# A signal ends the script through exit, so the EXIT trap rolls back.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# --- main flow -----------------------------------------------------------------

# Users with a product window open (not an agent, daemon or updater) get it
# reopened after a successful update.
for gu_uid in $session_uids; do
  for gu_pid in $(candidates "$gu_uid"); do
    gu_args=$(process_args "$gu_pid")
    case "$gu_args" in
      *"$user_bundle_prefix"*) ;;
      *) continue ;;
    esac
    if printf '%s\n' "$gu_args" | grep -Eq '(^|[[:space:]])(--server|--service|--update)([[:space:]]|$)'; then
      continue
    fi
    gui_uids="$gui_uids $gu_uid"
    break
  done
done

capture_agent_snapshot || fail "[root-update] old LaunchAgent readiness check failed before shutdown"
capture_stopping_agent_pids
stop_daemon || fail "[root-update] daemon did not stop before bundle swap"
stop_agents || fail "[root-update] old LaunchAgent did not stop before bundle swap"
stop_user_bundle_processes || fail "[root-update] Zandorix GUI process did not stop before bundle swap"

if [ -e "$staged_bundle" ] || [ -L "$staged_bundle" ]; then
  fail "[root-update] staged bundle path already exists, aborting"
fi
if ! ditto "$staged_source" "$staged_bundle" 2>/dev/null; then
  log "[root-update] ditto failed, aborting update"
  discard_staging
  exit 1
fi
if [ ! -d "$staged_bundle/Contents/MacOS" ] || [ ! -f "$staged_bundle/Contents/MacOS/$app_name" ] ||
  [ ! -f "$staged_bundle/Contents/MacOS/service" ] || [ ! -f "$staged_bundle/Contents/Info.plist" ]; then
  log "[root-update] staged bundle validation failed, aborting"
  discard_staging
  exit 1
fi

# Owners, modes and quarantine are settled on the staging copy inside the private
# update directory, so the bundle is never in place with the image's owners and
# modes.
if ! chown -R root:wheel "$staged_bundle" || ! chmod -R go-w "$staged_bundle"; then
  log "[root-update] chown failed, restoring backup"
  discard_staging
  exit 1
fi
xattr -r -d com.apple.quarantine "$staged_bundle" >/dev/null 2>&1 || true
for hd_path in "$staged_bundle" "$staged_bundle/Contents" "$staged_bundle/Contents/MacOS" \
  "$staged_bundle/Contents/MacOS/service" "$staged_bundle/Contents/MacOS/$app_name"; do
  if ! chown root:wheel "$hd_path" || ! chmod 755 "$hd_path"; then
    log "[root-update] hardening failed, restoring backup"
    discard_staging
    exit 1
  fi
done
# No set-user-ID or set-group-ID bit of the image survives: the signature covers
# contents, not modes, and not every chown clears them (macOS's keeps them).
if ! chmod -R ug-s "$staged_bundle"; then
  log "[root-update] hardening failed, restoring backup"
  discard_staging
  exit 1
fi
# The only set-id images are the ones given here. chown before chmod: a chown
# clears the bit it would find.
if [ -n "$image_gid" ]; then
  for hd_path in "$staged_bundle/Contents/MacOS/service" "$staged_bundle/Contents/MacOS/$app_name"; do
    if ! chown "root:+$image_gid" "$hd_path" || ! chmod 2755 "$hd_path"; then
      log "[root-update] hardening failed, restoring backup"
      discard_staging
      exit 1
    fi
  done
fi

if ! mv "$app_bundle" "$app_bundle.bak"; then
  log "[root-update] backup mv failed, aborting"
  discard_staging
  exit 1
fi
bundle_swapped=1
mv "$staged_bundle" "$app_bundle" || fail "[root-update] replacement mv failed, restoring backup"

if ! write_new_plists; then
  log "[root-update] CRITICAL: new binary failed to write plists"
  cat "$update_dir/write-plists.log" >> "$log_file" 2>/dev/null || true
  exit 1
fi
log "[root-update] Plist definitions written by new binary"

load_daemon || fail "[root-update] CRITICAL: daemon reload failed, restoring backup"
daemon_ready || fail "[root-update] CRITICAL: daemon failed readiness check, restoring"
if ! bootstrap_agents || ! agent_ready; then
  fail "[root-update] CRITICAL: agent bootstrap failed, rolling back"
fi
if ! daemon_snapshot_stable || ! agent_snapshot_stable; then
  fail "[root-update] CRITICAL: daemon or agent stopped before commit, restoring"
fi

# Commit.
rollback_done=1
bundle_swapped=0
if ! rm -rf "$app_bundle.bak"; then
  log "[root-update] WARNING: committed update but could not remove backup"
fi

for ro_uid in $gui_uids; do
  launchctl asuser "$ro_uid" open -a "$app_bundle" || true
done

log "[root-update] Done!"
rm -rf "$update_dir"
