#!/usr/bin/env bash
# Installs what is missing (Debian 12), then configures and builds Pellimore.
#   scripts/setup.sh          packages to build and run; builds the program in build/
#   scripts/setup.sh --test   also the packages the tests need; builds the program
#                             and the tests in build-tests/
# The two build folders never share a cache: running the program does not turn
# the tests off in the folder the tests were built in, nor the other way round.
set -euo pipefail
cd "$(dirname "$0")/.."

lists=(scripts/packages-build.txt)
[[ "${1:-}" == "--test" ]] && lists+=(scripts/packages-test.txt)

missing=()
for pkg in $(grep -hv '^#' "${lists[@]}"); do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$pkg")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  # Services that packages would start are not needed: the tests start their own.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build=build
tests=OFF
if [[ "${1:-}" == "--test" ]]; then
  build=build-tests
  tests=ON
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIMORE_TESTS=$tests >/dev/null
cmake --build "$build" -j"$(nproc)"
