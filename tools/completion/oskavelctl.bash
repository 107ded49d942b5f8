# bash completion for oskavelctl
# Adapters are the running engines' control sockets in ${OSKAVEL_RUN_DIR:-/var/run/oskavel}; configuration names
# are the .conf files in ${OSKAVEL_CONF_DIR:-/etc/oskavel} (a directory only root may read: others get none).
# shellcheck shell=bash

_oskavelctl_commands="show showconf setconf addconf syncconf set get up down genkey genpsk genprofile pubkey hex b64 help"
_oskavelctl_device_keys="private_key listen_port fwmark jc jmin jmax s1 s2 s3 s4 h1 h2 h3 h4 i1 i2 i3 i4 i5
  header_protection_key content_padding_addition rekey_after_time rekey_timeout reject_after_time
  keepalive_timeout max_handshake_attempts random_trailers disable_cookies"
_oskavelctl_peer_keys="preshared_key endpoint allowed_ip persistent_keepalive_interval remove update_only"

# Names from <dir>/*<suffix>, without the suffix; nothing when the directory cannot be read.
_oskavelctl_names() {
  local f
  for f in "$1"/*"$2"; do
    [ -e "$f" ] || continue
    f=${f##*/}
    printf '%s\n' "${f%"$2"}"
  done
}

_oskavelctl_adapters() { _oskavelctl_names "${OSKAVEL_RUN_DIR:-/var/run/oskavel}" .sock; }
_oskavelctl_confs() { _oskavelctl_names "${OSKAVEL_CONF_DIR:-/etc/oskavel}" .conf; }

# Adds words matching the current one to COMPREPLY, one per line of $1.
_oskavelctl_add() {
  local w
  while IFS= read -r w; do
    [ -n "$w" ] && [[ $w == "$cur"* ]] && COMPREPLY+=("$w")
  done <<<"$1"
}

# Files and directories, shown as file names.
_oskavelctl_files() {
  compopt -o filenames 2>/dev/null
  _oskavelctl_add "$(compgen -f -- "$cur")"
}

_oskavelctl() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]} cword=$COMP_CWORD
  local cmd=${COMP_WORDS[1]:-}

  if [ "$cword" -eq 1 ]; then
    if [[ $cur == -* ]]; then
      _oskavelctl_add $'--help\n--version'
    else
      _oskavelctl_add "$(tr ' ' '\n' <<<"$_oskavelctl_commands")"
    fi
    return 0
  fi
  if [[ $cur == -* && $cmd != set ]]; then
    [ "$cmd" = show ] && _oskavelctl_add "--json"
    [ "$cmd" = genprofile ] && _oskavelctl_add $'--like\n--no-header-protection'
    _oskavelctl_add "--help"
    return 0
  fi

  case $cmd in
    show)
      local w seen_all=0 seen_name=0 seen_dump=0 i
      for ((i = 2; i < cword; i++)); do
        w=${COMP_WORDS[i]}
        case $w in
          all) seen_all=1 ;;
          dump | --json) seen_dump=1 ;;
          -*) ;;
          *) seen_name=1 ;;
        esac
      done
      if [ $seen_all -eq 0 ] && [ $seen_name -eq 0 ]; then
        _oskavelctl_add "$(_oskavelctl_adapters)"
        _oskavelctl_add "all"
      fi
      [ $seen_dump -eq 0 ] && _oskavelctl_add "dump"
      ;;
    genprofile)
      [ "${COMP_WORDS[cword - 1]}" = --like ] && _oskavelctl_add $'dns\nnone\nquic\ntls'
      ;;
    showconf | get)
      [ "$cword" -eq 2 ] && _oskavelctl_add "$(_oskavelctl_adapters)"
      ;;
    setconf | addconf | syncconf)
      if [ "$cword" -eq 2 ]; then
        _oskavelctl_add "$(_oskavelctl_adapters)"
      elif [ "$cword" -eq 3 ]; then
        _oskavelctl_files
      fi
      ;;
    up | down)
      [ "$cword" -eq 2 ] || return 0
      if [[ $cur == */* || $cur == .* || $cur == "~"* ]]; then
        _oskavelctl_files
        return 0
      fi
      _oskavelctl_add "$(_oskavelctl_confs)"
      # A tunnel that is up may have been brought up from a file elsewhere.
      if [ "$cmd" = down ]; then
        local a
        while IFS= read -r a; do
          [ -n "$a" ] && [[ " ${COMPREPLY[*]} " != *" $a "* ]] && _oskavelctl_add "$a"
        done <<<"$(_oskavelctl_adapters)"
      fi
      ;;
    set)
      if [ "$cword" -eq 2 ]; then
        _oskavelctl_add "$(_oskavelctl_adapters)"
        return 0
      fi
      if [ "$cword" -eq 3 ] && [[ $cur == */* || $cur == .* || $cur == "~"* || $cur == - ]]; then
        # The raw form: a file of protocol lines, or - for standard input.
        if [ "$cur" = - ]; then COMPREPLY+=("-"); else _oskavelctl_files; fi
        return 0
      fi
      # key value pairs from word 3 on; "peer <public-key>" switches to the peer's keys.
      local i in_peer=0 key
      for ((i = 3; i < cword; i += 2)); do
        [ "${COMP_WORDS[i]}" = peer ] && in_peer=1
      done
      if (((cword - 3) % 2 == 1)); then
        key=${COMP_WORDS[cword - 1]}
        case $key in
          remove | update_only | replace_peers) _oskavelctl_add "true" ;;
          random_trailers | disable_cookies) _oskavelctl_add $'true\nfalse' ;;
        esac
        return 0
      fi
      if [ $in_peer -eq 1 ]; then
        _oskavelctl_add "$(tr ' ' '\n' <<<"$_oskavelctl_peer_keys")"
      else
        _oskavelctl_add "$(tr -s ' \n' '\n' <<<"$_oskavelctl_device_keys")"
        _oskavelctl_add "replace_peers"
      fi
      _oskavelctl_add "peer"
      ;;
  esac
  return 0
}

complete -F _oskavelctl oskavelctl oskavelctl.exe
