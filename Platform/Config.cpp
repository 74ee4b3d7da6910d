#include "Platform/Config.h"

#include <fstream>
#include <limits>
#include <sstream>

#include "Platform/Bundle.h"
#include "Platform/Directories.h"
#include "Platform/Logging.h"

namespace tolva {

Config& Config::shared() {
    static Config config(defaultFiles());
    return config;
}

std::vector<std::filesystem::path> Config::defaultFiles() {
    return {Bundle::pathForResource("config.json"), "/etc/tolva/config.json",
            Directories::config() / "config.json"};
}

Config::Config(std::vector<std::filesystem::path> files) : files_(std::move(files)) { reload(); }

void Config::reload() {
    Json merged = Json::object();
    for (const auto& file : files_) {
        std::ifstream in(file);
        if (!in) continue;
        std::stringstream text;
        text << in.rdbuf();
        Json layer = parseJson(text.str());
        if (!layer.is_object()) {
            VLOG_ERROR("Ignoring configuration file {}: not a JSON object", file.string());
            continue;
        }
        for (auto it = layer.begin(); it != layer.end(); ++it) merged[it.key()] = it.value();
    }
    std::lock_guard lock(mutex_);
    values_ = std::move(merged);
}

std::string Config::string(const std::string& key, const std::string& fallback) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

int Config::integer(const std::string& key, int fallback) const {
    const int64_t value = integer64(key, fallback);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return fallback;
    }
    return static_cast<int>(value);
}

int64_t Config::integer64(const std::string& key, int64_t fallback) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return fallback;
    if (it->is_number_unsigned()) {
        const uint64_t value = it->get<uint64_t>();
        return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? fallback
                   : static_cast<int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_string()) {
        try {
            size_t used = 0;
            const std::string text = it->get<std::string>();
            const long long value = std::stoll(text, &used);
            return used == text.size() ? value : fallback;
        } catch (...) {
            return fallback;
        }
    }
    return fallback;
}

Json Config::values() const {
    std::lock_guard lock(mutex_);
    return values_;
}

}  // namespace tolva
