on run {daemon_file, agent_file, user}

  set sh1 to "echo " & quoted form of daemon_file & " > /Library/LaunchDaemons/com.tindrak.Zandorix_service.plist && chown root:wheel /Library/LaunchDaemons/com.tindrak.Zandorix_service.plist;"

  set sh2 to "echo " & quoted form of agent_file & " > /Library/LaunchAgents/com.tindrak.Zandorix_server.plist && chown root:wheel /Library/LaunchAgents/com.tindrak.Zandorix_server.plist;"

  set sh3 to "cp -rf " & quoted form of ("/Users/" & user & "/Library/Preferences/com.tindrak.Zandorix/Zandorix.toml") & " /var/root/Library/Preferences/com.tindrak.Zandorix/;"

  set sh4 to "cp -rf " & quoted form of ("/Users/" & user & "/Library/Preferences/com.tindrak.Zandorix/Zandorix2.toml") & " /var/root/Library/Preferences/com.tindrak.Zandorix/;"

  set sh5 to "launchctl bootout system /Library/LaunchDaemons/com.tindrak.Zandorix_service.plist 2>/dev/null || launchctl unload -w /Library/LaunchDaemons/com.tindrak.Zandorix_service.plist 2>/dev/null || true; launchctl bootstrap system /Library/LaunchDaemons/com.tindrak.Zandorix_service.plist 2>/dev/null || launchctl load -w /Library/LaunchDaemons/com.tindrak.Zandorix_service.plist;"

  set sh to sh1 & sh2 & sh3 & sh4 & sh5

  do shell script sh with prompt "Zandorix wants to install daemon and agent" with administrator privileges
end run
