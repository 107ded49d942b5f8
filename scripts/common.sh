# Shared by demo.sh and test.sh: root, packages, build.
# shellcheck shell=bash

oskavel_need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      exec sudo -E "$0" "$@"
    fi
    echo "$(basename "$0"): this needs root (packages, TUN devices, network namespaces); run it as root." >&2
    exit 1
  fi
}

# Installs the Debian packages that are missing; apt-get update runs at most once.
oskavel_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

OSKAVEL_BUILD_PACKAGES=(build-essential cmake pkg-config ninja-build libsodium-dev libb2-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev scdoc man-db)
# The Debian package and its checks: dpkg-shlibdeps (dpkg-dev), systemd-analyze (systemd).
OSKAVEL_PACKAGE_PACKAGES=(dpkg-dev systemd)

oskavel_jobs() { echo "${OSKAVEL_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

# oskavel_build <dir> [cmake args...]
oskavel_build() {
  local dir=$1; shift
  cmake -S "$OSKAVEL_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$(oskavel_jobs)"
}

# Time per phase: wall and CPU seconds (user+system of the shell and of everything it waited for) of each
# step, appended to $OSKAVEL_PHASE_LOG as "name<TAB>wall ms<TAB>CPU ms<TAB>status". A phase ends where the
# next begins or at oskavel_phase_end; one open when the script stops is recorded as failed by the caller's
# EXIT trap (oskavel_phase_end failed).
oskavel_phase_name=""
oskavel_cpu_ms() {
  local s hz
  read -r s <"/proc/$BASHPID/stat"
  s=${s##*) }
  # shellcheck disable=SC2086
  set -- $s
  hz=$(getconf CLK_TCK)
  oskavel_cpu=$(((${12} + ${13} + ${14} + ${15}) * 1000 / hz))
}
oskavel_wall_ms() { local t=${EPOCHREALTIME/[.,]/}; oskavel_wall=$((t / 1000)); }
oskavel_phase_begin() {
  oskavel_phase_end ok
  oskavel_phase_name=$1
  oskavel_wall_ms; oskavel_phase_wall0=$oskavel_wall
  oskavel_cpu_ms; oskavel_phase_cpu0=$oskavel_cpu
}
oskavel_phase_end() {
  [ -n "$oskavel_phase_name" ] || return 0
  oskavel_wall_ms; oskavel_cpu_ms
  printf '%s\t%d\t%d\t%s\n' "$oskavel_phase_name" $((oskavel_wall - oskavel_phase_wall0)) \
    $((oskavel_cpu - oskavel_phase_cpu0)) "${1:-ok}" >>"${OSKAVEL_PHASE_LOG:-/dev/null}"
  oskavel_phase_name=""
}
# oskavel_phase_table <log>: the phases, their sum, and what that sum means for a machine of 2 cores.
oskavel_phase_table() {
  [ -s "$1" ] || return 0
  echo "== time per phase (CPU: user+system of everything the phase ran)"
  awk -F '\t' '
    { w = $2 / 1000; c = $3 / 1000; tw += w; tc += c; m = (c / 2 > w) ? c / 2 : w; t2 += m
      printf "%-34s %8.1f s wall %8.1f s CPU%s\n", $1, w, c, ($4 == "ok") ? "" : "  (" $4 ")" }
    END { printf "%-34s %8.1f s wall %8.1f s CPU\n", "total", tw, tc
          printf "on 2 cores at least %.0f s (each phase: the larger of its wall time and half its CPU time)\n", t2 }' "$1"
}
