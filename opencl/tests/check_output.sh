# Sourced by the OpenCL check scripts: each check names a line the output of a
# program must hold and the message to fail with when it does not. The
# sourcing script sets check_name first.

# fail MESSAGE: reports MESSAGE under the check's name and stops the check.
fail() { echo "$check_name: $*" >&2; exit 1; }

# has_line TEXT LINE MESSAGE: TEXT must hold a line matching LINE as a whole
# (a basic regular expression).
has_line() { grep -qx -- "$2" <<<"$1" || fail "$3"; }

# has_match TEXT REGEX MESSAGE: a line of TEXT must match the extended REGEX.
has_match() { grep -qE -- "$2" <<<"$1" || fail "$3"; }
