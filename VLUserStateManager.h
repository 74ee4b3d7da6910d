#pragma once
// The one object that knows whether the user is logged on: the session state
// (logged off, disconnected, logged on), the user name, the password and the
// session cookie, kept across runs in the user defaults and the keychain. It
// watches reachability to move between logged on and disconnected, logs off
// on an expired session, and runs the side effects of every state change.
//
// Threads: setState() may be called from any thread (the main thread, the
// local server's request thread, a reachability watch's worker). Transitions
// run one at a time on the caller's thread, in the order they are asked for;
// a transition asked for from inside another one on the same thread (a watch
// that reports its first finding while it is being started) runs right after
// it. The notifications of a transition are always posted on a later turn of
// the main queue, never from inside setState(). The getters are callable from
// any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/NotificationCenter.h"

namespace tolva {

class AlertPresenter;
class CookieStore;
class Keychain;
class Reachability;
class ReachabilityService;
class RemoteAPIClient;
class Timer;
class UserDefaults;

enum VLUserState : int {
    kUserStateLoggedOff = 0,
    kUserStateDisconnected = 1,
    kUserStateLoggedOn = 2,
};

inline constexpr const char* kUserIsLoggedOnNotification = "UserIsLoggedOn";
inline constexpr const char* kUserDisconnectedNotification = "UserDisconnected";
inline constexpr const char* kUserLoggedOffNotification = "UserLoggedOff";

// User-defaults keys of the session.
inline constexpr const char* kCachedAuthStateKey = "CachedAuthState";
inline constexpr const char* kCachedAuthTokenKey = "CachedAuthToken";
inline constexpr const char* kCachedUsernameKey = "CachedUsername";
inline constexpr const char* kLastLoggedInUserKey = "LastLoggedInUser";
inline constexpr const char* kSyncedTokenKey = "SyncedToken";

// Keychain services; the account is the user name.
inline constexpr const char* kPasswordKeychainService = "Velmo";
inline constexpr const char* kSessionCookieKeychainService = "session";
inline constexpr const char* kSessionCookieName = "session";

// Every 12 hours while logged on the memory cache is emptied.
inline constexpr double kClearCacheInterval = 43200;

class VLUserStateManager {
  public:
    // Makes the repeating cleaning timer; called on the main thread. The
    // manager owns what it returns.
    using CleaningTimerFactory =
        std::function<std::unique_ptr<Timer>(double intervalSeconds, std::function<void()> fire)>;

    // The services the manager uses. Each pointer left empty means the
    // program's own; every one given must outlive the manager.
    struct Options {
        // Re-authenticates, and its cookie store holds the session cookie.
        // Default RemoteAPIClient::sharedInstance().
        RemoteAPIClient* remoteClient = nullptr;
        Keychain* keychain = nullptr;                  // Keychain::shared()
        ReachabilityService* reachability = nullptr;   // ReachabilityService::system()
        UserDefaults* userDefaults = nullptr;          // UserDefaults::standard()
        // Presents "Session Expired"; default: a LoggingAlertPresenter.
        std::shared_ptr<AlertPresenter> alertPresenter;
        // The watched host ("" for the configured "probe_host") and the host
        // of the one-off tests at start-up ("" for "probe_host_2").
        std::string probeHost;
        std::string probeHost2;
        // Default: a Timer on the main queue.
        CleaningTimerFactory makeCleaningTimer;
    };

    // The program's manager with the program's services, created on first
    // use (thread-safe) and never destroyed. Creating it runs the start-up.
    static VLUserStateManager& sharedInstance();
    // The program's manager when sharedInstance() has made it, else none;
    // never makes it. For readers that must not start a session on their own.
    static VLUserStateManager* sharedInstanceIfCreated();

    // The manager that `client`'s account operations act on: the live one
    // made with that client; none once that manager is destroyed; and for a
    // client that never had one, sharedInstance().
    static VLUserStateManager* sessionFor(const RemoteAPIClient& client);

    // Start-up: restores the state, user name, auth token and session cookie;
    // starts the reachability watch; re-authenticates a stored session when
    // the probe host can be reached (a stored disconnected state becomes
    // logged on and is re-authenticated a second time; without network it
    // stays disconnected and posts "UserIsLoggedOn"); then observes
    // "UserSessionExpired". Also makes the client's session events (401, a
    // redirect to the login service root) log this manager off.
    explicit VLUserStateManager(Options options);
    // With the program's services.
    VLUserStateManager();
    // Call on the main thread, with no transition running.
    ~VLUserStateManager();
    VLUserStateManager(const VLUserStateManager&) = delete;
    VLUserStateManager& operator=(const VLUserStateManager&) = delete;

    int state() const { return state_.load(); }
    // The state machine: logged on empties the cache for a user other than
    // the last one, restarts the cleaning timer, posts "UserIsLoggedOn" when
    // coming from logged off, starts the watch and saves the session cookie;
    // disconnected posts "UserDisconnected"; logged off clears the cookies,
    // auth token and password, posts "UserLoggedOff", drops the watch, empties
    // the memory cache and stops the timer. The new state is then stored. A
    // call with the current state does nothing at all.
    void setState(int state);
    bool isUserLoggedOn() const { return state() == kUserStateLoggedOn; }

    // The user of the session; kept across a log-off. None when never set.
    std::optional<std::string> username() const;
    // Sets the field and "CachedUsername" (none removes the key).
    void setUsername(const std::optional<std::string>& username);

    // The password kept in the keychain for the user name; "" when there is
    // no user name. A user name without a password logs an error, logs off
    // and gives "".
    std::string password();
    // None deletes the user's password; a value is stored only when there is
    // a user name.
    void setPassword(const std::optional<std::string>& password);

    std::optional<std::string> authToken() const;
    // Sets the field and "CachedAuthToken" (none removes the key).
    void setAuthToken(const std::optional<std::string>& authToken);

    std::optional<std::string> displayName() const;
    void setDisplayName(const std::optional<std::string>& displayName);

    // Whether the running watch finds its host reachable; false when no
    // watch runs (from a log-off until the next transition to logged on).
    bool clientHasInternet() const;
    // Starts the watch unless one runs.
    void setupReachability();

    // The cookie store's "session" cookies -> the user's "session" keychain
    // item (without their expiry date).
    void saveSessionCookieToKeyChain();
    // The user's "session" keychain item -> the cookie store. Returns whether
    // a cookie was made.
    bool readsSessionCookieFromKeyChain();
    // Deletes every cookie of the cookie store and the user's "session" item.
    void clearSessionCookieAndRemoveFromKeyChain();

    // Sets the encrypted store up.
    void setupDB();
    // Empties the memory cache and the three cache entities, tears the store
    // down, forgets "SyncedToken" and sets the store up again; only sets it
    // up when it was not set up. Blocks until the truncation has finished.
    void cleanAndResetupDB();

    // Replaces the presenter of the "Session Expired" alert (the shell's
    // window). Any thread.
    void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter);

  private:
    struct TimerSlot;

    void startUp();
    // Runs fn as one transition: under transitionMutex_, or, when this
    // thread is already inside one, right after the running one.
    void runExclusively(std::function<void()> fn);
    // REQUIRES: inside runExclusively.
    void transition(int newState);
    void reachabilityChanged(std::uint64_t watchSerial, bool reachable);
    void restartCleaningTimer();
    void invalidateCleaningTimer();
    void postOnMainQueue(const char* name);
    void sessionExpired();

    Keychain& keychain_;
    ReachabilityService& reachabilityService_;
    UserDefaults& defaults_;
    RemoteAPIClient& remoteClient_;
    CookieStore& cookieStore_;
    const std::string probeHost_;
    const std::string probeHost2_;

    // Transitions, one at a time.
    std::mutex transitionMutex_;
    std::atomic<std::thread::id> transitionOwner_{};
    std::vector<std::function<void()>> pendingTransitions_;  // GUARDED_BY(transitionMutex_)
    // Watches dropped by a log-off, stopped once the transition lock is free
    // (stopping waits for a running callback, which may wait for that lock).
    std::vector<std::unique_ptr<Reachability>> retiredWatches_;  // GUARDED_BY(transitionMutex_)

    mutable std::mutex watchMutex_;
    std::unique_ptr<Reachability> reachability_;  // GUARDED_BY(watchMutex_)
    std::uint64_t reachabilitySerial_ = 0;        // GUARDED_BY(watchMutex_)

    // Touched on the main queue only.
    std::shared_ptr<TimerSlot> clearCacheTimer_;

    std::atomic<int> state_{kUserStateLoggedOff};

    mutable std::mutex fieldsMutex_;
    std::optional<std::string> authToken_;    // GUARDED_BY(fieldsMutex_)
    std::optional<std::string> displayName_;  // GUARDED_BY(fieldsMutex_)
    std::optional<std::string> username_;     // GUARDED_BY(fieldsMutex_)
    std::shared_ptr<AlertPresenter> alertPresenter_;  // GUARDED_BY(fieldsMutex_)

    NotificationCenter::Token sessionExpiredObserver_ = 0;
};

}  // namespace tolva
