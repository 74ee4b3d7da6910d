// Reading the small files a user or an administrator places for the program
// (configuration, settings, policy, certificates).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolva {

// The whole text of the regular file at `file` (links followed). None when
// nothing is at the path (`*why` left empty), else none with the reason in
// `*why` when it cannot be read: a folder, a named pipe, a device or a socket
// is never read (opening a pipe would wait for a writer for ever, and a device
// may block or never end), nor a file larger than `maxBytes`.
std::optional<std::string> readRegularFile(const std::filesystem::path& file, std::string* why,
                                           std::optional<std::uintmax_t> maxBytes = std::nullopt);

}  // namespace tolva
