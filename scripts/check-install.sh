#!/usr/bin/env bash
# Installs a build into throwaway prefixes and checks what a user's launcher
# and the programs find there: both programs, the bundle, the icon, and a
# desktop entry whose Exec line names the installed program by its full path
# (quoted when the path holds a space).
#
#   scripts/check-install.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "check-install: $*" >&2
    failures=$((failures + 1))
}

check_prefix() {
    local prefix=$1 expected_exec=$2
    cmake --install "$build" --prefix "$prefix" >/dev/null
    local program
    for program in tolva tolva-server; do
        [[ -x $prefix/bin/$program ]] || fail "$prefix: bin/$program is missing"
    done
    [[ -f $prefix/share/tolva/config.json && -d $prefix/share/tolva/www ]] ||
        fail "$prefix: the bundle is missing from share/tolva"
    [[ -f $prefix/share/icons/hicolor/scalable/apps/app.tolva.Tolva.svg ]] ||
        fail "$prefix: the icon is missing"
    local entry=$prefix/share/applications/app.tolva.Tolva.desktop
    if [[ ! -f $entry ]]; then
        fail "$prefix: the desktop entry is missing"
        return
    fi
    local exec_line
    exec_line=$(grep '^Exec=' "$entry" || true)
    [[ $exec_line == "Exec=$expected_exec" ]] ||
        fail "$prefix: the desktop entry says '$exec_line', not 'Exec=$expected_exec'"
    [[ ! -e $prefix/share/tolva/app.tolva.Tolva.desktop.in ]] ||
        fail "$prefix: the desktop entry's template went into the bundle"
}

check_prefix "$work/opt/tolva" "$work/opt/tolva/bin/tolva"
check_prefix "$work/my programs" "\"$work/my programs/bin/tolva\""

if ((failures > 0)); then
    exit 1
fi
echo "check-install: the programs, the bundle, the icon and the desktop entry are in place"
