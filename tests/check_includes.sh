#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails when a file of a lower folder includes a header of a higher one.
# Order: core < console, ax25 < tnc, agw, kiss < ftl0 < bcast, control < dl; the
# links (tnc, agw, kiss) never include each other, nor do bcast and control.
cd "$(dirname "$0")/.." || exit 2
rank() { case $1 in core) echo 0;; console|ax25) echo 1;; tnc|agw|kiss) echo 2;; ftl0) echo 3;; bcast|control) echo 4;; dl) echo 5;; *) echo 9;; esac; }
bad=0
for f in core/* console/* ax25/* tnc/* agw/* kiss/* ftl0/* bcast/* control/*; do
    [ -f "$f" ] || continue
    mine=$(rank "${f%%/*}")
    for inc in $(sed -n 's/^#include "\([a-z0-9]*\)\/.*/\1/p' "$f"); do
        theirs=$(rank "$inc")
        if [ "$theirs" != 9 ] && { [ "$theirs" -gt "$mine" ] || { [ "$theirs" = "$mine" ] && { [ "$mine" = 2 ] || [ "$mine" = 4 ]; } && [ "$inc" != "${f%%/*}" ]; }; }; then
            echo "$f includes a header of $inc/"
            bad=1
        fi
    done
done
exit $bad
