#!/usr/bin/env bash
# The core library must never include GTK or WebKit, and Platform/ (the
# stand-ins for platform services, the layer at the bottom) must never include
# what is built on it: Classes/, the session manager or the screens. What a
# platform service needs from above is handed to it.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(find Classes Platform -name '*.h' -o -name '*.cpp' | grep -v '^Platform/UI/'; ls VLUserStateManager.* 2>/dev/null || true)
if [ -n "$files" ] && grep -nE '#include *[<"](gtk|webkit)' $files; then
  echo "core files include GTK or WebKit" >&2
  exit 1
fi
platform=$(find Platform -name '*.h' -o -name '*.cpp')
if [ -n "$platform" ] && grep -nE '#include *"(Classes/|VLUserStateManager|AppDelegate|[A-Za-z]*ViewController)' $platform; then
  echo "Platform/ includes code that is built on it" >&2
  exit 1
fi
