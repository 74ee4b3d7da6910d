/*
 * Maps each setting to one fixed key of the standard user defaults. Booleans and the last-sync
 * date are written and read back as they are. The server domain falls back to the configured host
 * when its stored value is empty. No state is kept here; the key texts below are all that tie a
 * setting to its stored value.
 */
#include "Classes/Model/VLSharedSettings.h"

#include "Platform/Config.h"
#include "Platform/UserDefaults.h"

namespace tolva {

namespace {

constexpr const char* kServerNameKey = "server_name";
constexpr const char* kLiveLoggingKey = "live_logging";
constexpr const char* kSendLogsKey = "send_logs";
// Panic mode reads and writes this key text; changing it would lose values already stored under
// it.
constexpr const char* kPanicModeKey = "logme_out";
constexpr const char* kLastSyncedKey = "LastSynced";

}  // namespace

std::string VLSharedSettings::serverDomain() {
    // The managed configuration points devices at a site's server by storing
    // "server_name"; without one the shipped host is used.
    std::string stored = UserDefaults::standard().stringForKey(kServerNameKey);
    // An empty stored string counts as unset, so setServerDomain("") brings back the configured
    // "server_host".
    if (!stored.empty()) return stored;
    return Config::shared().string("server_host");
}

void VLSharedSettings::setServerDomain(const std::string& serverDomain) {
    UserDefaults::standard().setObject(kServerNameKey, serverDomain);
}

bool VLSharedSettings::liveLogging() {
    return UserDefaults::standard().boolForKey(kLiveLoggingKey);
}

void VLSharedSettings::setLiveLogging(bool liveLogging) {
    UserDefaults::standard().setObject(kLiveLoggingKey, liveLogging);
}

bool VLSharedSettings::sendLogs() { return UserDefaults::standard().boolForKey(kSendLogsKey); }

void VLSharedSettings::setSendLogs(bool sendLogs) {
    UserDefaults::standard().setObject(kSendLogsKey, sendLogs);
}

bool VLSharedSettings::panicMode() { return UserDefaults::standard().boolForKey(kPanicModeKey); }

void VLSharedSettings::setPanicMode(bool panicMode) {
    UserDefaults::standard().setObject(kPanicModeKey, panicMode);
}

std::optional<std::chrono::system_clock::time_point> VLSharedSettings::lastSyncTime() {
    return UserDefaults::standard().dateForKey(kLastSyncedKey);
}

void VLSharedSettings::setLastSyncTime(std::chrono::system_clock::time_point lastSyncTime) {
    // Written with setDate rather than setObject, matching the dateForKey read in lastSyncTime.
    UserDefaults::standard().setDate(kLastSyncedKey, lastSyncTime);
}

}  // namespace tolva
