#!/usr/bin/env bash
# The bash completion of oskavelctl over a table of command lines: commands (the tool's own list), adapters of
# running engines (control sockets in a run directory of the test's own), configuration names (a configuration
# directory of its own, through OSKAVEL_CONF_DIR), files, and the keys after `set <adapter>` (the tool's own).
# usage: completion_test.sh <oskavelctl> <source root>
set -u
ctl=$(realpath "$1") src=$(realpath "$2")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
script=$src/tools/completion/oskavelctl.bash

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/run" "$tmp/conf" "$tmp/cwd/dir"
touch "$tmp/run/alpha.sock" "$tmp/run/beta.sock" "$tmp/run/tunnel.sock" "$tmp/run/alpha.log" "$tmp/run/tunnel.up"
touch "$tmp/conf/tunnel.conf" "$tmp/conf/office.conf" "$tmp/conf/notes.txt" "$tmp/cwd/x.conf"
export OSKAVEL_RUN_DIR=$tmp/run OSKAVEL_CONF_DIR=$tmp/conf
cd "$tmp/cwd" || exit 1

# shellcheck source=../../tools/completion/oskavelctl.bash
. "$script"
[ "$(complete -p oskavelctl 2>/dev/null)" = "complete -F _oskavelctl oskavelctl" ] ||
  fail "the script does not register _oskavelctl for oskavelctl: $(complete -p oskavelctl 2>&1)"

# The words offered for a command line (the cursor at its end; a trailing space starts an empty word), sorted.
complete_line() {
  local line=$1
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line COMP_POINT=${#line}
  _oskavelctl oskavelctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}
words() { printf '%s\n' "$@" | sed '/^$/d' | sort -u | tr '\n' ' ' | sed 's/ $//'; }

commands=$(osk_commands "$ctl")
osk_expect_members "commands of $ctl --help" "$commands" show set up down genkey b64
device_keys=$(osk_device_keys "$src")
osk_expect_members "device keys" "$device_keys" private_key jc h1 i5 random_trailers
peer_keys=$(osk_peer_set_keys "$src")
osk_expect_members "peer keys of set" "$peer_keys" preshared_key endpoint allowed_ip remove
# help is accepted besides the listed commands; offering it must not offer something the tool refuses.
"$ctl" help >/dev/null 2>&1 || fail "oskavelctl help is offered but exits $?"

pk=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
# line | expected words (the lists split into words on purpose)
# shellcheck disable=SC2086,SC2046
cases=(
  "oskavelctl |$(words $commands help)"
  "oskavelctl s|$(words $(grep '^s' <<<"$commands"))"
  "oskavelctl sh|show showconf"
  "oskavelctl --|--help --version"
  "oskavelctl show |all alpha beta dump tunnel"
  "oskavelctl show a|all alpha"
  "oskavelctl show alpha |dump"
  "oskavelctl show all |dump"
  "oskavelctl show alpha dump |"
  "oskavelctl show --|--help --json"
  "oskavelctl showconf |alpha beta tunnel"
  "oskavelctl showconf alpha |"
  "oskavelctl get b|beta"
  "oskavelctl setconf |alpha beta tunnel"
  "oskavelctl setconf alpha |dir x.conf"
  "oskavelctl syncconf alpha x|x.conf"
  "oskavelctl addconf alpha x.conf |"
  "oskavelctl up |office tunnel"
  "oskavelctl up t|tunnel"
  "oskavelctl up ./|./dir ./x.conf"
  "oskavelctl up --|--help"
  "oskavelctl up tunnel |"
  "oskavelctl down |alpha beta office tunnel"
  "oskavelctl set |alpha beta tunnel"
  "oskavelctl set alpha |$(words $device_keys replace_peers peer)"
  "oskavelctl set alpha s|s1 s2 s3 s4"
  "oskavelctl set alpha jc |"
  "oskavelctl set alpha jc 4 |$(words $device_keys replace_peers peer)"
  "oskavelctl set alpha random_trailers |false true"
  "oskavelctl set alpha peer |"
  "oskavelctl set alpha jc 4 peer $pk |$(words $peer_keys peer)"
  "oskavelctl set alpha peer $pk endpoint 198.18.0.2:51820 |$(words $peer_keys peer)"
  "oskavelctl set alpha peer $pk remove |true"
  "oskavelctl set alpha -|-"
  "oskavelctl set alpha ./x|./x.conf"
  "oskavelctl genkey |"
  "oskavelctl genprofile -|--help --like --no-header-protection"
  "oskavelctl genprofile --like |dns none quic tls"
  "oskavelctl genprofile --like q|quic"
  "oskavelctl genprofile --like dns |"
  "oskavelctl nosuch |"
)
for c in "${cases[@]}"; do
  line=${c%%|*} want=${c#*|}
  got=$(complete_line "$line")
  [ "$got" = "$want" ] || fail "'$line<TAB>': got [$got], want [$want]"
done

# Without a readable run or configuration directory there is simply nothing of them to offer.
OSKAVEL_RUN_DIR=$tmp/none OSKAVEL_CONF_DIR=$tmp/none
for c in "oskavelctl show |all dump" "oskavelctl up |" "oskavelctl down |" "oskavelctl set |"; do
  line=${c%%|*} want=${c#*|}
  got=$(complete_line "$line")
  [ "$got" = "$want" ] || fail "no directories: '$line<TAB>': got [$got], want [$want]"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "${#cases[@]} command lines complete as expected"
