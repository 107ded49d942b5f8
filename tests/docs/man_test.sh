#!/usr/bin/env bash
# The manual pages render without a single warning, and document every command of oskavelctl, every key its file
# parser takes and every environment variable the tool and the engine read.
# usage: man_test.sh <oskavelctl> <built man dir> <source root> <scdoc path, or empty/NOTFOUND>
set -u
ctl=$1 mandir=$2 src=$3 scdoc=${4:-}
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"

if ! command -v man >/dev/null 2>&1; then
  echo "SKIP: man is not installed (Debian package man-db)"; exit 77
fi
if [ -z "$scdoc" ] || [[ $scdoc == *NOTFOUND ]]; then
  echo "SKIP: scdoc was not found when the build was configured (Debian package scdoc), so no page was built"; exit 77
fi

pages=(oskavel-engine.8 oskavelctl.8 oskavel.conf.5)
declare -A text
for p in "${pages[@]}"; do
  f=$mandir/$p
  if [ ! -s "$f" ]; then
    fail "$f was not built"
    continue
  fi
  # man's default warnings (undefined macros) and groff's others; any line on standard error is one. (man
  # passes "all" on in a way that shows none, so the kinds are named.)
  warnings=$(MANWIDTH=80 man -l --warnings=mac,font,escape,char,reg,missing,input,delim,el,scale,range,break,tab,number,right-brace \
    "$f" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$p renders with warnings:"$'\n'"$warnings"
  text[$p]=$(MANWIDTH=80 man -l "$f" 2>/dev/null)
  [ -n "${text[$p]}" ] || fail "$p renders to nothing"
  # No source markup may survive into the text: an unbalanced * or _ shows as itself.
  leftover=$(grep -nE '(^|[[:space:]])\*[a-z]|[a-z]\*([[:space:]]|$)' <<<"${text[$p]}")
  [ -z "$leftover" ] || fail "$p has markup left in its text:"$'\n'"$leftover"
  width=$(LC_ALL=C.UTF-8 wc -L <<<"${text[$p]}")
  [ "$width" -le 80 ] || fail "$p has lines of $width characters at MANWIDTH=80"
done
[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }

# The lines of one section (from its heading to the next heading) of a rendered page.
section() { awk -v h="$2" '/^[A-Z]/ { on = ($0 == h) ; next } on' <<<"${text[$1]}"; }
# A definition term: a line at the term indent naming the word (alone, before " = ", a space or a comma).
has_term() {
  # Names are words of letters, digits, _ and -: nothing in them needs quoting in the pattern.
  [[ $2 =~ ^[A-Za-z0-9_-]+$ ]] || { fail "'$2' is no plain name"; return 0; }
  grep -qE "^       ([a-z0-9_]+, )*$2(, [a-z0-9_]+)*( .*)?$" <<<"$1"
}

commands=$(osk_commands "$ctl")
osk_expect_members "commands of $ctl --help" "$commands" show set up down genkey b64
cmdsection=$(section oskavelctl.8 COMMANDS)
for c in $commands; do
  has_term "$cmdsection" "$c" || fail "oskavelctl(8) COMMANDS has no entry for the command '$c'"
done
for opt in --help --version; do
  grep -qE "^       .*\\$opt" <<<"$cmdsection" || fail "oskavelctl(8) COMMANDS does not describe $opt"
done

keys=$(osk_file_keys "$src")
osk_expect_members "keys of the file parser" "$keys" private_key h4 i5 public_key allowed_ip address mtu default_route
conf=$(section oskavel.conf.5 "DEVICE SECTION"; section oskavel.conf.5 "PEER SECTION")
for k in $keys; do
  has_term "$conf" "$k" || fail "oskavel.conf(5) has no entry for the key '$k'"
done
# Each entry gives its default (or says it is required); a range or a type stands on the term line.
for k in $keys; do
  body=$(awk -v k="$k" '
    /^       [^ ]/ { on = ($0 ~ "(^       |, )" k "( |,|$)") } on' <<<"$conf")
  grep -qE "Default:|Required|Not a file key" <<<"$body" || fail "oskavel.conf(5): '$k' gives no default"
done

# Environment variables: those the tool reads (with the control channel it links) in oskavelctl(8), those the
# engine reads in oskavel-engine(8). Test hooks (*_TEST_*) are no interface.
envs() { grep -rhoE 'getenv\("[A-Z_]+"\)' "$@" | cut -d'"' -f2 | grep -v '_TEST_' | sort -u; }
ctlenv=$(envs "$src/tools" "$src/src/ipc")
engenv=$(envs "$src/src" )
osk_expect_members "environment of the tool" "$ctlenv" OSKAVEL_RUN_DIR OSKAVEL_ENGINE
for v in $ctlenv; do
  has_term "$(section oskavelctl.8 ENVIRONMENT)" "$v" || fail "oskavelctl(8) ENVIRONMENT does not name $v"
done
for v in $engenv; do
  has_term "$(section oskavel-engine.8 ENVIRONMENT)" "$v" || fail "oskavel-engine(8) ENVIRONMENT does not name $v"
done

# Exit statuses the tool's usage promises are explained.
status=$(section oskavelctl.8 "EXIT STATUS")
for s in 0 1 2; do
  grep -qE "^       $s$" <<<"$status" || fail "oskavelctl(8) EXIT STATUS does not explain $s"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "pages render cleanly; $(wc -w <<<"$commands") commands, $(wc -w <<<"$keys") keys documented"
