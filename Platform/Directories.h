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
//
// An XDG variable that is unset, empty or not an absolute path gives its
// default under the home folder. A folder that needs the home folder while
// there is none (see home()) is not made anywhere else: the call throws
// std::runtime_error, and the programs refuse to start (startupProblem() in
// Platform/Config.h finds this first).
#include <filesystem>
#include <optional>
#include <string>

namespace tolva::Directories {

// The user's home folder: $HOME when it is set and absolute, else the home
// folder the password database gives the user (getpwuid), when absolute.
// None when neither gives one: a temporary folder is no home, since the
// system may empty it at any boot and the store and logs would go with it.
std::optional<std::filesystem::path> home();

// Why the folders below cannot be placed: a sentence naming what is missing
// when one of them needs the home folder and there is none; else none.
// Makes nothing.
std::optional<std::string> missingHome();

std::filesystem::path documents();           // $XDG_DATA_HOME/tolva (the store)
std::filesystem::path caches();              // $XDG_CACHE_HOME/tolva
std::filesystem::path applicationSupport();  // $XDG_DATA_HOME/tolva/support
std::filesystem::path logs();                // $XDG_STATE_HOME/tolva/logs
std::filesystem::path crashes();             // $XDG_STATE_HOME/tolva/crashes
std::filesystem::path config();              // $XDG_CONFIG_HOME/tolva

}  // namespace tolva::Directories
