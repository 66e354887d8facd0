#!/usr/bin/env bash
# Installs the Debian packages that Morvalen needs, and only those missing.
#   scripts/install-deps.sh          build, tests and both programs
#   scripts/install-deps.sh --bench  also the benchmark peers and load tools
#   scripts/install-deps.sh --fuzz   also clang's fuzzing and sanitizer runtime
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libminizip-dev zlib1g-dev
  qt6-base-dev fonts-ipafont-gothic
  media-types libc-bin curl python3 unzip
  xvfb openbox trayer xdotool x11-utils
  systemd libsystemd-dev systemd-container
  dpkg-dev file lintian man-db
)
for arg in "$@"; do
  case "$arg" in
    --bench) packages+=(nginx lighttpd wrk apache2-utils strace procps ngircd inspircd) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev llvm) ;;
    *) echo "usage: $0 [--bench] [--fuzz]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
