#!/usr/bin/env bash
# Installs the Debian packages that Morvalen needs, and only those missing.
#   scripts/install-deps.sh          build, tests and both programs
#   scripts/install-deps.sh --run    only what `make run` needs: the build
#                                    tools and the server's libraries
#   scripts/install-deps.sh --bench  also the benchmark peers and load tools
#   scripts/install-deps.sh --fuzz   also clang's fuzzing and sanitizer runtime
# chromium-sandbox lets Chromium run sandboxed as an ordinary user where user
# namespaces are off (root runs it with --no-sandbox).
# util-linux (unshare) and mount give a test its private mount namespace.
# qt6-l10n-tools: lrelease builds the window's English texts, lupdate checks them.
# Tests also get the npm packages ws (an outside WebSocket client), axe-core
# and lighthouse (run with Debian's Chromium, never a browser of their own),
# installed from tests/browser/package-lock.json into tests/browser/node_modules
# only.
set -euo pipefail
cd "$(dirname "$0")/.."

run_packages=(build-essential cmake ninja-build pkg-config libminizip-dev zlib1g-dev media-types
  iproute2 hostname)
packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libminizip-dev zlib1g-dev
  qt6-base-dev qt6-translations-l10n qt6-l10n-tools fonts-ipafont-gothic
  media-types libc-bin curl python3 unzip util-linux mount
  xvfb openbox trayer xdotool x11-utils
  systemd systemd-container
  dpkg-dev file lintian man-db
  chromium chromium-driver chromium-sandbox python3-selenium
  nginx openssl
  python3-prometheus-client logrotate
)
run_only=
for arg in "$@"; do [ "$arg" = --run ] && run_only=1; done
if [ -n "$run_only" ]; then packages=("${run_packages[@]}"); fi
# Node from any source will do for the test tools; Debian's when there is none.
if [ -z "$run_only" ]; then
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
for arg in "$@"; do
  case "$arg" in
    --bench) packages+=(lighttpd wrk apache2-utils strace procps ngircd inspircd linux-perf valgrind heaptrack) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev llvm) ;;
    --run) ;;
    *) echo "usage: $0 [--run | --bench] [--fuzz]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ -n "$run_only" ] && exit 0
if [ ! -f tests/browser/node_modules/ws/package.json ] ||
   [ ! -f tests/browser/node_modules/axe-core/package.json ] ||
   [ ! -f tests/browser/node_modules/lighthouse/package.json ]; then
  echo "installing npm packages for tests into tests/browser/node_modules"
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
