#!/bin/sh
# sleep at a twentieth of the script's waits, so that a test runs many of them.
case "$1" in
  1) t=0.05 ;;
  2) t=0.1 ;;
  *) t=$1 ;;
esac
exec /tmp/.zx-script/real-sleep "$t"
