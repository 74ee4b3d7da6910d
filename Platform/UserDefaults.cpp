/*
 * Keeps one JSON object of settings in memory and rewrites the whole of it to a file on every
 * change. reload() reads and parses the file outside the lock and swaps the result in under it; a
 * file it cannot read or parse is renamed aside, and when that fails keepFile_ makes every later
 * write refuse. The getters copy a value under the lock and coerce its type. The setters change
 * the object and call writeLocked(), which goes through writeFileAtomically(). Dates are stored as
 * texts written by isoDate() and read back by parseIsoDate().
 */
#include "Platform/UserDefaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Platform/Clock.h"
#include "Platform/Directories.h"
#include "Platform/Files.h"
#include "Platform/Logging.h"

namespace tolva {
namespace {

std::string isoDate(std::chrono::system_clock::time_point date) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(date.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    long millis = static_cast<long>(ms % 1000);
    // Before the epoch, ms / 1000 and ms % 1000 both truncate toward zero. -1500 ms gives -1 and
    // -500, which is adjusted to -2 seconds and 500 ms.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buf;
}

std::optional<std::chrono::system_clock::time_point> parseIsoDate(const std::string& text) {
    std::tm tm{};
    int millis = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
        return std::nullopt;
    }
    // Milliseconds are read only when a '.' follows the seconds.
    if (text.size() > static_cast<size_t>(consumed) && text[consumed] == '.') {
        std::sscanf(text.c_str() + consumed + 1, "%3d", &millis);
    }
    // struct tm counts years from 1900 and months from 0; timegm takes the fields as UTC.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const std::time_t seconds = timegm(&tm);
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

// Writes text to path durably: temp file, fsync, rename, fsync of the folder.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& text) {
    // The temporary file sits beside the target, so the rename stays within one folder and one
    // file system.
    const auto temp = path.string() + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t written = 0;
    // write may take only part of the buffer, so the loop carries on from the bytes written so
    // far.
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        written += static_cast<size_t>(n);
    }
    // The data is synced before the rename, so the file's name never points at bytes not yet on
    // disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The folder is synced so that the rename itself survives a crash; when the folder cannot be
    // opened, the write still counts as done.
    int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    // The one instance is allocated once and never deleted here.
    static UserDefaults* defaults = new UserDefaults(Directories::config() / "defaults.json");
    return *defaults;
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) { reload(); }

void UserDefaults::reload() {
    Json values = Json::object();
    bool keepFile = false;
    std::string problem;
    std::string why;
    const std::optional<std::string> text = readRegularFile(file_, &why);
    // A missing text with an empty `why` is no problem: the settings start empty and nothing is
    // moved.
    if (!why.empty()) problem = "cannot be read: " + why;
    if (text) {
        // Anything that does not parse to an object, an array or a bare number included, counts as
        // a problem.
        Json parsed = Json::parse(*text, nullptr, false);
        if (parsed.is_object()) {
            values = std::move(parsed);
        } else {
            problem = "is not a JSON object";
        }
    }
    // Written over, the file would take its values with it for good
    // ("LastLoggedInUser" among them, which tells whose data a store without
    // an owner record holds): it is kept aside instead.
    if (!problem.empty()) keepFile = !moveUnreadableFileAside(problem);
    // Only the swap is locked, so readers see either the old settings or the new ones in full; a
    // reload that works also clears keepFile_.
    std::lock_guard lock(mutex_);
    values_ = std::move(values);
    keepFile_ = keepFile;
}

bool UserDefaults::moveUnreadableFileAside(const std::string& problem) {
    const std::string base = file_.string() + ".unreadable-" + utcFileTimestamp();
    std::filesystem::path aside = base;
    std::error_code ec;
    // It tries base, then base-1, base-2 and so on. symlink_status counts a dangling link as a
    // taken name.
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++n) {
        aside = base + "-" + std::to_string(n);
    }
    std::filesystem::rename(file_, aside, ec);
    if (ec) {
        VLOG_ERROR("Settings file {} {} and cannot be moved aside ({}); settings are kept in "
                   "memory only and the file is left as it is",
                   file_.string(), problem, ec.message());
        return false;
    }
    VLOG_ERROR("Settings file {} {}; moved aside as {}, starting with empty settings",
               file_.string(), problem, aside.string());
    return true;
}

Json UserDefaults::objectForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // The value is returned as a copy, so later sets do not change what the caller holds.
    return it == values_.end() ? Json() : *it;
}

std::string UserDefaults::stringForKey(const std::string& key) {
    Json value = objectForKey(key);
    if (value.is_string()) return value.get<std::string>();
    // The number 3 gives "3" and 1.5 gives "1.5"; booleans give "".
    if (value.is_number()) return value.dump();
    return "";
}

bool UserDefaults::boolForKey(const std::string& key) {
    Json value = objectForKey(key);
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) {
        const auto s = value.get<std::string>();
        // Only these four texts count as true: "True" and "no" are false.
        return s == "1" || s == "true" || s == "YES" || s == "yes";
    }
    return false;
}

long long UserDefaults::integerForKey(const std::string& key) {
    Json value = objectForKey(key);
    if (value.is_number()) return value.get<long long>();
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_string()) {
        try {
            // Leading digits are enough ("42abc" gives 42); text that is not a number or is out of
            // range throws and ends as 0.
            return std::stoll(value.get<std::string>());
        } catch (...) {
        }
    }
    return 0;
}

std::optional<std::chrono::system_clock::time_point> UserDefaults::dateForKey(
    const std::string& key) {
    Json value = objectForKey(key);
    if (!value.is_string()) return std::nullopt;
    return parseIsoDate(value.get<std::string>());
}

bool UserDefaults::setObject(const std::string& key, const Json& value) {
    std::lock_guard lock(mutex_);
    // Setting null removes the key, so it is stored as absent and not as a JSON null.
    if (value.is_null()) {
        values_.erase(key);
    } else {
        values_[key] = value;
    }
    // The whole object is written while the lock is held, so concurrent sets are serialized and
    // the file ends up holding one of the states.
    return writeLocked();
}

bool UserDefaults::setDate(const std::string& key, std::chrono::system_clock::time_point date) {
    return setObject(key, isoDate(date));
}

bool UserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
    return writeLocked();
}

bool UserDefaults::writeLocked() {
    if (keepFile_) {
        VLOG_ERROR("Not writing the settings file {}: it could not be read", file_.string());
        return false;
    }
    std::error_code ec;
    // A failure to create the folder is not checked here; the write below then fails and is
    // logged.
    std::filesystem::create_directories(file_.parent_path(), ec);
    // Values come from outside (user names, server replies): bytes that are
    // not UTF-8 are written as U+FFFD instead of failing the whole file.
    const std::string text = values_.dump(2, ' ', false, Json::error_handler_t::replace);
    if (!writeFileAtomically(file_, text)) {
        VLOG_ERROR("Unable to write the settings file {}", file_.string());
        return false;
    }
    return true;
}

}  // namespace tolva
