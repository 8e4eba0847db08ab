#!/bin/sh
# open: notes the call only.
echo "$*" >> /tmp/.zx-fakes/open.calls
