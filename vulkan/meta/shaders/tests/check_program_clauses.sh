#!/usr/bin/env bash
# The internal programs' clauses, decoded from the containers the build
# made (the tool fails on any code that does not decode), and each program
# compiled again from the same source in this process: the bytes' digests
# must be the build's.
#   check_program_clauses.sh CMPBETOOL PROGRAM_LIST
# PROGRAM_LIST holds one "CONTAINER SOURCE" line a program.
set -euo pipefail
cmpbetool=$1 list=$2
mapfile -t containers < <(cut -d' ' -f1 "$list")
mapfile -t sources < <(cut -d' ' -f2 "$list")
if ! built=$("$cmpbetool" clauses "${containers[@]}"); then
    echo "$built"
    exit 1
fi
echo "$built"
if ! again=$("$cmpbetool" clauses --option 13=1 --option 10=1 "${sources[@]}"); then
    echo "$again"
    exit 1
fi
paste -d' ' <(echo "$built" | grep -o 'bytes [0-9a-f]*$') <(echo "$again" | grep -o 'bytes [0-9a-f]*$') |
    awk -v n="${#containers[@]}" '
        $2 != $4 { print "program " NR " compiles to other bytes the second time"; bad = 1 }
        END { if (NR != n) { print NR " of " n " programs compared"; bad = 1 } exit bad }'
echo "all ${#containers[@]} programs compile to the same bytes again"
