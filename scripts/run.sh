#!/usr/bin/env bash
# Quick start: installs what is missing, builds the program and starts it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh" "$here/build" -DLETTERBELL_TESTS=OFF
exec "$here/build/tolvane-letterbell" "$@"
