#!/usr/bin/env bash
# Installs what it needs, builds the shell and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh default
exec build/default/src/ostrin "$@"
