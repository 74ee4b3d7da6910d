#pragma once
// Where the program keeps its files (XDG base directories). Each call creates
// the folder when it is missing.
#include <filesystem>

namespace tolva::Directories {

std::filesystem::path documents();           // $XDG_DATA_HOME/tolva (the store)
std::filesystem::path caches();              // $XDG_CACHE_HOME/tolva
std::filesystem::path applicationSupport();  // $XDG_DATA_HOME/tolva/support
std::filesystem::path logs();                // $XDG_STATE_HOME/tolva/logs
std::filesystem::path config();              // $XDG_CONFIG_HOME/tolva

}  // namespace tolva::Directories
