#!/bin/sh
# scdoc.sh <scdoc> <source> <page>: a page from its scdoc source, without hyphenation. scdoc asks for none, but
# the man macros turn it on again at .TH, and a key broken as content_pad-ding_addition is a wrong key.
set -e
"$1" <"$2" | sed '/^\.TH /a .nh' >"$3.tmp"
mv "$3.tmp" "$3"
