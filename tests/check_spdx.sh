#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails when a source file, script, CMake file or manual page lacks the
# licence line at its top (behind the #! line of a script). Build folders
# (any folder with a CMakeCache.txt) and .git are passed over.
cd "$(dirname "$0")/.." || exit 2
bad=0
for f in $(find . -name .git -prune -o -type d -exec test -e '{}/CMakeCache.txt' ';' -prune -o -type f \
    \( -name '*.cpp' -o -name '*.h' -o -name '*.sh' -o -name CMakeLists.txt -o -name '*.1' \) \
    -print); do
    if ! head -n 2 "$f" | grep -q 'SPDX-License-Identifier: MIT'; then
        echo "$f has no SPDX-License-Identifier line at its top"
        bad=1
    fi
done
exit $bad
