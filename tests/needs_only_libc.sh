#!/bin/sh
# Passes when the program named by $1 loads the C library and no other.
# readelf's words are read as it prints them in no language but its own.
needed=$(LC_ALL=C readelf -d "$1" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "$1 needs: $needed"
[ "$needed" = "libc.so.6 " ]
