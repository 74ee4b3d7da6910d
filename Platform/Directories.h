#pragma once
// Where the program keeps its files (XDG base directories). Each call creates
// the folder when it is missing.
//
// The folders can hold patient data (the store, response previews in the
// logs) and secrets (the keychain file), so they are private to the user:
// every folder a call creates, the XDG base folder and its parents included,
// is made with mode 0700, and the program's own folders ("tolva" and below)
// that exist with group or other permissions are tightened to 0700. Base
// folders that exist already (~/.local/share, ~/.cache, ...) are shared with
// other programs and left as they are.
#include <filesystem>

namespace tolva::Directories {

std::filesystem::path documents();           // $XDG_DATA_HOME/tolva (the store)
std::filesystem::path caches();              // $XDG_CACHE_HOME/tolva
std::filesystem::path applicationSupport();  // $XDG_DATA_HOME/tolva/support
std::filesystem::path logs();                // $XDG_STATE_HOME/tolva/logs
std::filesystem::path crashes();             // $XDG_STATE_HOME/tolva/crashes
std::filesystem::path config();              // $XDG_CONFIG_HOME/tolva

}  // namespace tolva::Directories
