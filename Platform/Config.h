#pragma once
// Deployment values: one flat JSON object. The bundle's config.json holds the
// shipped defaults; /etc/tolva/config.json and then
// $XDG_CONFIG_HOME/tolva/config.json override them key by key.
//
// A file that exists is read whole or not at all, and a file that cannot be
// read stops the program at start (startupProblem()): falling back to the
// shipped values would open the store with the shipped passphrase, find it
// unreadable and move the clinician's queued writes aside. A single key of
// the wrong kind or out of its range is less grave: the value of the files
// before it (or the reader's own default) stands, with a warning.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json.h"

namespace tolva {

class Config {
  public:
    // The program's configuration, read on first use.
    static Config& shared();

    // Reads the given files in order, later ones overriding key by key.
    // Missing files are skipped. A file that exists and cannot be read (no
    // permission, not a regular file, not JSON, not one object) gives none
    // of its keys and is named by error(); a named pipe or a device is never
    // waited on. A known key whose value is of the wrong kind or out of
    // range is left out of its file (the earlier files' value, else the
    // reader's fallback, stands) and named by warnings(); so is a
    // "store_passphrase" that is not a text (a number included), but as an
    // error(), since no other passphrase opens the store. An unknown key is
    // kept and named by warnings().
    explicit Config(std::vector<std::filesystem::path> files);
    static std::vector<std::filesystem::path> defaultFiles();

    // Reads the files again.
    void reload();

    // Why the configuration cannot be used, or none: the first problem
    // found, naming the file and, for JSON that does not parse, the line and
    // column the reader stopped at.
    std::optional<std::string> error() const;
    // One line per key left out or not known, naming the file and the key.
    std::vector<std::string> warnings() const;

    // The key's value as text; numbers are written as text. `fallback` when absent.
    std::string string(const std::string& key, const std::string& fallback = "") const;
    int integer(const std::string& key, int fallback = 0) const;
    // A whole number of any size (byte counts beyond 2 GiB); `fallback` when
    // absent or not a whole number.
    int64_t integer64(const std::string& key, int64_t fallback = 0) const;
    Json values() const;

  private:
    std::vector<std::filesystem::path> files_;
    mutable std::mutex mutex_;
    Json values_;                        // GUARDED_BY(mutex_)
    std::optional<std::string> error_;   // GUARDED_BY(mutex_)
    std::vector<std::string> warnings_;  // GUARDED_BY(mutex_)
};

// A TCP port as the command line ("--port N") or $TOLVA_PORT gives it:
// decimal digits only, 0 (any free port) to 65535. None for anything else
// (empty, signs, blanks, other characters, too large).
std::optional<int> parsePort(std::string_view text);

// What both programs check before they start anything, in this order: a
// home folder for the XDG folders that need one (Directories::home()), the
// bundle folder, and the configuration (Config::shared().error()). Returns
// the reason the program cannot start, a sentence naming the folder or the
// file, or none. Logs nothing (the loggers may not be set up yet).
std::optional<std::string> startupProblem();

// Logs, as warnings, what the start check found that the program can run
// with: configuration keys left out or not known, a bundle without www/ (the
// local server then answers 404 for every page) or without config.json.
// Call it once the loggers are set up.
void logStartupWarnings();

}  // namespace tolva
