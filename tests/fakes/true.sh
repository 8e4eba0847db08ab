#!/bin/sh
# A program that does nothing and succeeds.
exit 0
