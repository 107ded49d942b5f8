# What the documentation tests hold the pages and the completion to, taken from the tool itself at test time.
# shellcheck shell=bash

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The commands in the tool's usage: the first word of each command line, and those joined to it by " | ".
osk_commands() {
  "$1" --help | awk '/^  [a-z]/ { print $1; for (i = 2; $i == "|"; i += 2) print $(i + 1) }' | sort -u
}

# The body of a top-level C++ function whose definition line matches $2, in file $1.
osk_function() { awk -v re="$2" '$0 ~ re { on = 1 } on { print } on && /^}/ { exit }' "$1"; }

# The device keys of the file parser's table (the engine's keys a file may set).
osk_device_keys() {
  awk '/^constexpr KeyRule kDeviceRules/ { on = 1 } on { print } on && /^};/ { exit }' "$1/tools/ctl/conf.cpp" |
    grep -o '{"[a-z0-9_]*", check' | sed 's/{"\([a-z0-9_]*\)".*/\1/'
}

# Every key the file parser knows: its table, and the keys it compares by name.
osk_file_keys() {
  { osk_device_keys "$1"
    osk_function "$1/tools/ctl/conf.cpp" '^base::Result<Conf> ParseConf\(' | grep -o 'key == "[a-z0-9_]*"' | cut -d'"' -f2
  } | sort -u
}

# The peer keys `set` takes after peer <public-key>.
osk_peer_set_keys() {
  osk_function "$1/tools/ctl/cli.cpp" '^bool isPeerKey\(' | grep -o 'key == "[a-z0-9_]*"' | cut -d'"' -f2 | sort -u
}

# Lists must not come out empty or lose well-known members: a changed source layout fails here, loudly.
osk_expect_members() {
  local what=$1 list=$2 m; shift 2
  for m in "$@"; do
    grep -qx -- "$m" <<<"$list" || fail "$what: '$m' not found; has the source it is read from changed?"
  done
}
