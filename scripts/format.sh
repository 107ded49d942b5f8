#!/bin/sh
# format.sh [--all | FILE...]: lays out C++ sources by .clang-format, in place.
# With no argument: the C++ files the working tree changes against HEAD (and new ones git does not
# ignore), so a change is formatted without touching the lines of anyone else's. --all: every tracked
# C++ file. Nothing checks the result; this only writes.
set -eu
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null 2>&1 || { echo "format.sh: clang-format is not installed" >&2; exit 1; }
set -f  # the patterns are for git, not the shell
cxx='*.cpp *.h *.cc *.hpp'
if [ $# -eq 0 ]; then
  # shellcheck disable=SC2086
  files=$( { git diff --name-only --diff-filter=ACMR HEAD -- $cxx; git ls-files --others --exclude-standard -- $cxx; } | sort -u)
elif [ "$1" = "--all" ]; then
  # shellcheck disable=SC2086
  files=$(git ls-files -- $cxx)
else
  files=$*
fi
[ -n "$files" ] || exit 0
# shellcheck disable=SC2086
clang-format -i --style=file $files
