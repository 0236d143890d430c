#!/usr/bin/env bash
# Installs what is missing, builds, and starts Pellimore on build/bin/DB.sqlite
# (created from the base schema on the first build).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec build/bin/pellimore "$@"
