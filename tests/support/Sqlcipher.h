#pragma once
// The sqlcipher shell, to look at an encrypted database from outside the
// program.
#include <filesystem>
#include <string>

namespace tolva::test {

struct SqlcipherResult {
    int exitCode = -1;
    std::string output;  // standard output and error together
};

// Runs /usr/bin/sqlcipher on `file` with `sql` on its standard input (so a
// key never shows on a command line). Throws std::runtime_error when the
// shell cannot be run.
SqlcipherResult runSqlcipher(const std::filesystem::path& file, const std::string& sql);

// "PRAGMA key='<key>';" followed by `sql`.
std::string keyedQuery(const std::string& key, const std::string& sql);

}  // namespace tolva::test
