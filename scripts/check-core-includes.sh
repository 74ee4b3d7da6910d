#!/usr/bin/env bash
# The layers point down only. The core (Classes/ and Platform/ minus
# Platform/UI/) must never include GTK or WebKit, nor the screens or the
# application delegate at the top; Platform/ (the stand-ins for platform
# services, the layer at the bottom) must never include what is built on it:
# Classes/ (the session manager among it) or the screens. What a lower layer
# needs from above is handed to it.
set -euo pipefail
cd "$(dirname "$0")/.."
core=$(find Classes Platform -name '*.h' -o -name '*.cpp' | grep -v '^Platform/UI/')
if [ -n "$core" ] && grep -nE '#include *[<"](gtk|webkit)' $core; then
  echo "core files include GTK or WebKit" >&2
  exit 1
fi
# Anything included by a bare name that is a file at the top of the tree is
# the shell (screens, delegate, main): the core never reaches up to it.
top=$(cd . && ls *.h 2>/dev/null | sed 's/[.]/[.]/g' | paste -sd'|' -)
if [ -n "$core" ] && [ -n "$top" ] && grep -nE "#include *\"($top)\"" $core; then
  echo "core files include the shell at the top of the tree" >&2
  exit 1
fi
platform=$(find Platform -name '*.h' -o -name '*.cpp')
if [ -n "$platform" ] && grep -nE '#include *"(Classes/|VLUserStateManager|AppDelegate|[A-Za-z]*ViewController)' $platform; then
  echo "Platform/ includes code that is built on it" >&2
  exit 1
fi
