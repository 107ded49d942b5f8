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

OSKAVEL_BUILD_PACKAGES=(build-essential cmake pkg-config ninja-build libsodium-dev libb2-dev
  libgtest-dev libgmock-dev libbenchmark-dev)

oskavel_jobs() { echo "${OSKAVEL_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

# oskavel_build <dir> [cmake args...]
oskavel_build() {
  local dir=$1; shift
  cmake -S "$OSKAVEL_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$(oskavel_jobs)"
}
