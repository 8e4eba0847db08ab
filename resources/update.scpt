on run {daemon_file, agent_file, user, cur_pid, source_dir}

  set agent_plist to "/Library/LaunchAgents/com.tindrak.Zandorix_server.plist"
  set daemon_plist to "/Library/LaunchDaemons/com.tindrak.Zandorix_service.plist"
  set agent_label to "com.tindrak.Zandorix_server"
  set app_bundle to "/Applications/Zandorix.app"

  set resolve_uid to "uid=$(id -u " & quoted form of user & " 2>/dev/null || true);"

  set unload_agent to "if [ -n \"$uid\" ]; then launchctl bootout gui/$uid " & quoted form of agent_plist & " 2>/dev/null || launchctl bootout user/$uid " & quoted form of agent_plist & " 2>/dev/null || launchctl unload -w " & quoted form of agent_plist & " || true; else launchctl unload -w " & quoted form of agent_plist & " || true; fi;"

  set unload_service to "launchctl unload -w " & quoted form of daemon_plist & " || true;"

  set kill_others to "pgrep -x 'Zandorix' | grep -vx " & quoted form of (cur_pid as text) & " | xargs kill -9 2>/dev/null || true;"

  set copy_files to "(rm -rf " & quoted form of app_bundle & " && ditto " & quoted form of source_dir & " " & quoted form of app_bundle & " && chown -R " & quoted form of user & ":staff " & quoted form of app_bundle & " && (xattr -r -d com.apple.quarantine " & quoted form of app_bundle & " 2>/dev/null || true)) || exit 1;"

  set write_daemon_plist to "echo " & quoted form of daemon_file & " > " & quoted form of daemon_plist & " && chown root:wheel " & quoted form of daemon_plist & ";"

  set write_agent_plist to "echo " & quoted form of agent_file & " > " & quoted form of agent_plist & " && chown root:wheel " & quoted form of agent_plist & ";"

  set load_service to "launchctl load -w " & quoted form of daemon_plist & ";"

  set load_agent to "if [ -n \"$uid\" ]; then launchctl bootstrap gui/$uid " & quoted form of agent_plist & " 2>/dev/null || launchctl bootstrap user/$uid " & quoted form of agent_plist & " 2>/dev/null || launchctl load -w " & quoted form of agent_plist & " || true; launchctl kickstart -k gui/$uid/" & agent_label & " 2>/dev/null || launchctl kickstart -k user/$uid/" & agent_label & " 2>/dev/null || true; else launchctl load -w " & quoted form of agent_plist & " || true; fi;"

  set sh to "set -e; [ -d " & quoted form of source_dir & " ] || exit 1; " & resolve_uid & unload_agent & unload_service & kill_others & copy_files & write_daemon_plist & write_agent_plist & load_service & load_agent

  do shell script sh with prompt "Zandorix wants to update itself" with administrator privileges
end run
