#!/usr/bin/env bash
# The internal programs' clauses, decoded from the bytes the compiler makes
# (the tool fails on any code that does not decode or any program that
# compiles to other bytes a second time), and the same in a second process:
# both runs must print the same digests.
#   check_internal_clauses.sh CMPBETOOL SOURCE...
set -euo pipefail
cmpbetool=$1
shift
if ! first=$("$cmpbetool" clauses --twice "$@"); then
    echo "$first"
    exit 1
fi
echo "$first"
second=$("$cmpbetool" clauses "$@")
if [ "$first" != "$second" ]; then
    diff <(echo "$first") <(echo "$second") | head -20
    echo "a second process compiles the programs to other bytes"
    exit 1
fi
echo "a second process compiles the same bytes"
