#!/bin/sh
# hdiutil: a "disk image" is a directory. attach copies it onto the mount point and
# records the mount in /tmp/.zx-fakes/mounted; detach empties the mount point and
# drops the record. /tmp/.zx-fakes/hdiutil.fail-attach makes attach fail.
S=/tmp/.zx-fakes
echo "$*" >> "$S/hdiutil.calls"
case "$1" in
  attach)
    [ "$2" = "-nobrowse" ] && [ "$3" = "-mountpoint" ] || exit 2
    dir=$4 image=$5
    [ -f "$S/hdiutil.fail-attach" ] && { echo "hdiutil: attach failed" >&2; exit 1; }
    [ -d "$image" ] && [ -d "$dir" ] || { echo "hdiutil: attach failed - no such file" >&2; exit 1; }
    cp -a "$image/." "$dir/" || exit 1
    echo "$dir" >> "$S/mounted"
    exit 0 ;;
  detach)
    dir=$2
    [ "$3" = "-force" ] || exit 2
    grep -qxF "$dir" "$S/mounted" 2>/dev/null || { echo "hdiutil: detach failed" >&2; exit 1; }
    find "$dir" -mindepth 1 -delete
    grep -vxF "$dir" "$S/mounted" > "$S/mounted.new"; mv "$S/mounted.new" "$S/mounted"
    exit 0 ;;
esac
exit 2
