#!/bin/sh
# xattr: notes the call only.
echo "$*" >> /tmp/.zx-fakes/xattr.calls
