/*
 * Implements the live log sink: the constructor fills each Options callback left empty with a
 * default, and sink_it_ turns one message into one line for the ship callback. The pattern and
 * formatter overrides pass the change to the base sink and record it, which is what makes sink_it_
 * use the formatter's rendering instead of the raw payload.
 */
#include "Classes/Logging/DDVelmoLiveLogger.h"

#include <spdlog/details/os.h>

#include <utility>

#include "Platform/HostedLog.h"
#include "Classes/Session/VLUserStateManager.h"

namespace tolva {

DDVelmoLiveLogger::DDVelmoLiveLogger() : DDVelmoLiveLogger(Options{}) {}

DDVelmoLiveLogger::DDVelmoLiveLogger(Options options) : options_(std::move(options)) {
    // Only empty callbacks get a default; callbacks supplied by the caller are kept as given.
    if (!options_.username) {
        options_.username = []() -> std::optional<std::string> {
            // A null manager gives no user name, so the line then starts with "[]".
            VLUserStateManager* session = VLUserStateManager::sharedInstanceIfCreated();
            return session ? session->username() : std::nullopt;
        };
    }
    if (!options_.ship) {
        options_.ship = [](const std::string& line) { HostedLog::sharedInstance().log(line); };
    }
}

void DDVelmoLiveLogger::set_pattern_(const std::string& pattern) {
    base_sink::set_pattern_(pattern);
    // The flag, not formatter_, decides use: until a pattern or formatter is set, sink_it_ takes
    // the raw payload.
    hasFormatter_ = true;
}

void DDVelmoLiveLogger::set_formatter_(std::unique_ptr<spdlog::formatter> sink_formatter) {
    base_sink::set_formatter_(std::move(sink_formatter));
    hasFormatter_ = true;
}

void DDVelmoLiveLogger::sink_it_(const spdlog::details::log_msg& msg) {
    std::string text;
    if (hasFormatter_) {
        spdlog::memory_buf_t rendering;
        formatter_->format(msg, rendering);
        text.assign(rendering.data(), rendering.size());
        // The formatter ends every rendering with the line ending; the
        // hosted-log client makes the record's own.
        const std::string_view eol(spdlog::details::os::default_eol);
        // Only a trailing platform line ending is cut; a rendering without one is shipped whole.
        if (text.size() >= eol.size() &&
            text.compare(text.size() - eol.size(), eol.size(), eol) == 0) {
            text.resize(text.size() - eol.size());
        }
        if (text.empty()) return;
    } else {
        text.assign(msg.payload.data(), msg.payload.size());
    }
    // The name is looked up for each message, so a change of user applies from the next line.
    const std::optional<std::string> user = options_.username();
    options_.ship("[" + user.value_or("") + "]" + text);
}

}  // namespace tolva
