set sh to "launchctl unload -w /Library/LaunchDaemons/com.tindrak.Zandorix_service.plist; /bin/rm /Library/LaunchDaemons/com.tindrak.Zandorix_service.plist; /bin/rm /Library/LaunchAgents/com.tindrak.Zandorix_server.plist;"

do shell script sh with prompt "Zandorix wants to unload daemon" with administrator privileges
