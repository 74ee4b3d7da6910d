#!/usr/bin/env bash
# The core library must never include GTK or WebKit.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(ls Classes Platform VLUserStateManager.* 2>/dev/null >/dev/null; find Classes Platform -name '*.h' -o -name '*.cpp' | grep -v '^Platform/UI/'; ls VLUserStateManager.* 2>/dev/null || true)
if [ -n "$files" ] && grep -nE '#include *[<"](gtk|webkit)' $files; then
  echo "core files include GTK or WebKit" >&2
  exit 1
fi
