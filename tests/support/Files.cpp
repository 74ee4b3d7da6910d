/*
 * Reads a file's bytes whole, and gathers the file logger's output into one string after flushing
 * it.
 */
#include "support/Files.h"

#include <fstream>
#include <sstream>

#include "Platform/Logging.h"

namespace tolva::test {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string logFilesText() {
    logging::flush();
    std::string text;
    const auto files = logging::logFilesNewestFirst();
    // The logger lists its files newest first, so walking the list backwards joins them oldest
    // first.
    for (auto it = files.rbegin(); it != files.rend(); ++it) text += readFile(it->path);
    return text;
}

}  // namespace tolva::test
