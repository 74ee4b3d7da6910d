#pragma once
#include <filesystem>
#include <string>

namespace tolva::test {

// The bytes of the file; "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// The text of every log file of the file logger, oldest first, after a
// flush.
std::string logFilesText();

}  // namespace tolva::test
