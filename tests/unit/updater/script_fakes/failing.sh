#!/bin/sh
echo "$0: refused by the test" >&2
exit 1
