#!/usr/bin/env bash
# Regenerates the README's pictures of the main window, the message viewer and the
# Statistics window (docs/main-window.png, docs/message-viewer.png,
# docs/statistics-window.png): builds the test
# tools, then checks a sample mailbox on a private dovecot (started on 127.0.0.1 and stopped
# again) through the real main window, drawn offscreen by the program itself.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh" "$here/build" -DLETTERBELL_TESTS=ON >/dev/null
mkdir -p "$here/docs"
QT_QPA_PLATFORM=offscreen "$here/build/tests/tools/letterbell-screenshot" "$here/docs/main-window.png" "$here/docs/message-viewer.png" \
  "$here/docs/statistics-window.png"
