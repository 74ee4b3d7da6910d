#pragma once
// The one object that knows whether the user is logged on: the session state
// (logged off, disconnected, logged on), the user name, the password and the
// session cookie, kept across runs in the user defaults and the keychain. It
// watches reachability to move between logged on and disconnected, logs off
// on an expired session, and runs the side effects of every state change.
//
// Threads: setState() may be called from any thread (the main thread, the
// local server's request thread, a reachability watch's worker). Transitions
// run one at a time, in the order they are asked for, from a queue that no
// lock guards while a transition runs:
// - a call made while no transition runs runs its own transition (and any
//   asked for meanwhile) on the calling thread before it returns;
// - a call made while a transition runs (on another thread, or from inside
//   that transition on this one) or while the start-up waits for its
//   reachability test only queues its transition and returns at once; the
//   transition runs later, in order, on the thread that is running the queue
//   (or that the start-up resumes on: the main thread). So state() right
//   after setState() shows the new state only when the call ran it itself.
// No network I/O runs on the caller's thread: the start-up's reachability
// tests run off the main thread and answer on the main queue. The
// notifications of a transition are always posted on a later turn of the main
// queue, never from inside setState(). The getters are callable from any
// thread and never wait for a transition, however slow its keychain or store
// work.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Classes/Networking/RemoteSession.h"
#include "Platform/Error.h"
#include "Platform/NotificationCenter.h"

namespace tolva {

class AlertPresenter;
class CookieStore;
class Keychain;
class Reachability;
class ReachabilityService;
class RemoteAPIClient;
class Store;
class Timer;
class TolvaLogFileManager;
class UserDefaults;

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
// A session that the remote could not confirm (it stumbled, or there was no
// network) is checked again this many seconds later while it stays
// disconnected.
inline constexpr double kSessionRecheckInterval = 60;

class VLUserStateManager : public RemoteSession {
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
        // Receives the queued writes set aside at user switches; a copy it
        // stored lets the device's go. Default
        // TolvaLogFileManager::sharedInstance().
        TolvaLogFileManager* uploader = nullptr;
        // How long after the remote could not confirm the session it is
        // checked again.
        double sessionRecheckSeconds = kSessionRecheckInterval;
    };

    // The program's manager with the program's services, created on first
    // use (thread-safe) and never destroyed. Creating it runs the start-up.
    static VLUserStateManager& sharedInstance();
    // The program's manager when sharedInstance() has made it, else none;
    // never makes it. For readers that must not start a session on their own.
    static VLUserStateManager* sharedInstanceIfCreated();

    // Hands itself to the client as its session (RemoteAPIClient::
    // setSession), so that the client's session events (401, a redirect to
    // the login service root) and account operations act on this manager.
    // Then the start-up: restores the state, user name, auth token and
    // session cookie and starts the reachability watch, here; when the
    // stored state is not logged off, tests the probe host off the main
    // thread and, on the main queue once it answers, re-authenticates when it
    // is reachable; a stored disconnected state is then tested again: with
    // network it becomes logged on and is re-authenticated a second time,
    // without network it stays disconnected and posts "UserIsLoggedOn". Until
    // the start-up is over, other transitions (the watch's first finding
    // included) wait in the queue. Observes "UserSessionExpired" from here on.
    // Call on the main thread.
    explicit VLUserStateManager(Options options);
    // With the program's services.
    VLUserStateManager();
    // Shuts down. Call on the main thread, with no transition running.
    ~VLUserStateManager() override;
    VLUserStateManager(const VLUserStateManager&) = delete;
    VLUserStateManager& operator=(const VLUserStateManager&) = delete;

    // Withdraws from the client (waiting for calls into this manager that
    // the client has in progress), stops observing, stops the reachability
    // watch and the cleaning timer, and drops the answer of a start-up test
    // still on its way. The state and the stored values stay; no watch starts
    // again. Call on the main thread, once the threads that call setState()
    // have stopped (the local server). Safe to call more than once.
    void shutdown();

    int state() const { return state_.load(); }
    // The state machine: logged on empties the cache for a user other than
    // the one whose data it holds (the store's record of it, else
    // "LastLoggedInUser"), setting the queued writes of that user aside
    // first; puts the user's own set-aside writes back in the queue and
    // records the user as the store's; sends the set-aside writes to the
    // unsynced-data upload when online; restarts the cleaning timer, posts
    // "UserIsLoggedOn" when coming from logged off, starts the watch and
    // saves the session cookie; disconnected posts "UserDisconnected"; logged
    // off clears the cookies, auth token and password, posts "UserLoggedOff",
    // drops the watch, empties the memory cache and stops the timer. The new state is then stored. A
    // call with the current state does nothing at all. Runs now or later, as
    // the opening comment says. A transition that throws is logged and ends
    // there; the transitions after it still run.
    void setState(int state) override;
    bool isUserLoggedOn() const { return state() == kUserStateLoggedOn; }

    // The remote could not confirm the session without saying that it ended:
    // unless logged off, the state becomes disconnected (password and cookie
    // kept), and after Options::sessionRecheckSeconds, while it is still
    // disconnected and the watch finds the network, the session is
    // re-authenticated again. Runs now or later, as setState() does.
    void sessionUnconfirmed() override;
    // The remote confirmed the session: a disconnected state becomes logged
    // on. Runs now or later, as setState() does.
    void sessionConfirmed() override;
    // A remote call got no HTTP response: the watch probes its host again
    // at once rather than at its next turn, so that a remote that went away
    // shows as offline soon. Any thread; returns at once.
    void remoteUnreachable() override;

    // The user of the session; kept across a log-off. None when never set.
    std::optional<std::string> username() const;
    // Sets the field and "CachedUsername" (none removes the key).
    void setUsername(const std::optional<std::string>& username) override;

    // The password kept in the keychain for the user name; "" when there is
    // no user name. A user name without a password logs an error, logs off
    // and gives "".
    std::string password();
    // None deletes the user's password; a value is stored only when there is
    // a user name.
    void setPassword(const std::optional<std::string>& password) override;

    std::optional<std::string> authToken() const;
    // Sets the field and "CachedAuthToken" (none removes the key).
    void setAuthToken(const std::optional<std::string>& authToken);

    std::optional<std::string> displayName() const;
    void setDisplayName(const std::optional<std::string>& displayName);

    // Whether the running watch finds its host reachable; false when no
    // watch runs (from a log-off until the next transition to logged on).
    bool clientHasInternet() const;
    // Starts the watch unless one runs (or the manager is shut down).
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
    // Wipes the device's data: empties the memory cache, the three cache
    // entities, the writes set aside and the record of whose data the store
    // holds, tears the store down, forgets "SyncedToken" and sets the store
    // up again; only sets it up when it was not set up. Blocks until the
    // emptying has finished.
    void cleanAndResetupDB();

    // Replaces the presenter of the "Session Expired" alert (the shell's
    // window). Any thread.
    void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter);

  private:
    struct TimerSlot;

    void startUp();
    // The start-up's steps that follow each answer of the probe host's test
    // (main queue, with the queue held).
    void startUpFoundNetwork(const std::string& where, bool reachable);
    void startUpTestedDisconnectedState(const std::string& where, bool reachable);
    // Tests the probe host of the start-up; `then` runs on the main queue
    // with the answer unless the manager has been shut down meanwhile.
    void testProbeHost(std::function<void(bool reachable)> then);
    // Runs one step of the held start-up; resumes the queue when it throws.
    void runStartUpStep(const std::function<void()>& step);

    // Queues fn as one transition and runs the queue on this thread unless
    // another thread runs it or it is held.
    void enqueueTransition(std::function<void()> fn);
    // Runs queued transitions until the queue is empty or held, then stops
    // the watches that log-offs dropped. REQUIRES: this thread set draining_.
    void drainTransitions();
    // Runs one queued transition; an exception it throws is logged.
    static void runTransition(const std::function<void()>& fn);
    // From inside the running transition: nothing more runs from the queue
    // until resumeTransitions().
    void holdTransitions();
    void resumeTransitions();

    // REQUIRES: inside a queued transition, or in the held start-up.
    void transition(int newState);
    void reachabilityChanged(std::uint64_t watchSerial, bool reachable);
    // The user whose data the cache holds: the store's own record, else
    // "LastLoggedInUser" (a store that has no record or cannot be read).
    std::optional<std::string> ownerOfCachedData() const;
    // The reset of a user switch: the queued writes are set aside under
    // `previousUser` (none: not known) as the cache is emptied.
    void setQueueAsideAndResetStore(const std::optional<std::string>& previousUser);
    // Puts `user`'s set-aside writes back in the queue and records the user
    // as the one whose data the store holds.
    void takeBackSetAsideWrites(const std::string& user);
    // When writes are set aside and the probe host can be reached, sends
    // each owner's to the unsynced-data upload under that owner's name and
    // deletes them once it succeeded.
    void uploadSetAsideQueuesWhenOnline();
    // Ends the session, empties the memory cache and the store with `empty`,
    // tears the store down, forgets "SyncedToken" and sets it up again.
    void resetStore(const std::function<bool(Store&, std::optional<Error>*)>& empty);
    void scheduleSessionRecheck();
    void restartCleaningTimer();
    void invalidateCleaningTimer();
    void postOnMainQueue(const char* name);
    void sessionExpired();

    Keychain& keychain_;
    ReachabilityService& reachabilityService_;
    UserDefaults& defaults_;
    RemoteAPIClient& remoteClient_;
    CookieStore& cookieStore_;
    TolvaLogFileManager& uploader_;
    const std::string probeHost_;
    const std::string probeHost2_;
    const double sessionRecheckSeconds_;
    // The rowids of the set-aside writes whose upload runs; main queue only.
    const std::shared_ptr<std::set<std::int64_t>> setAsideUploads_ =
        std::make_shared<std::set<std::int64_t>>();
    // A re-check of the session is scheduled and has not run yet.
    std::atomic<bool> recheckPending_{false};

    // Transitions, one at a time. The mutex guards the queue only; it is
    // never held while a transition runs.
    std::mutex queueMutex_;
    std::deque<std::function<void()>> transitions_;  // GUARDED_BY(queueMutex_)
    bool draining_ = false;  // a thread runs the queue; GUARDED_BY(queueMutex_)
    bool held_ = false;      // the start-up waits; GUARDED_BY(queueMutex_)
    // Watches dropped by a log-off, stopped once the queue is idle (stopping
    // waits for the watch's running callback).
    std::vector<std::unique_ptr<Reachability>> retiredWatches_;  // GUARDED_BY(queueMutex_)

    std::atomic<bool> shutDown_{false};
    // False once shut down; read by answers that arrive later (main queue).
    const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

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

// The end of a program's run, once its local server has stopped: the session
// manager (when it was made), the program's remote client (when
// `remoteClientUsed`), the reachability tests and the HTTP client's network
// thread stop, in that order, so that no thread of theirs outlives the
// statics it uses. The store and the logs are the caller's to close after.
void stopSessionAndNetwork(bool remoteClientUsed);

}  // namespace tolva
