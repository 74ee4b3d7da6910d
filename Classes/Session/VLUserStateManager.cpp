/*
 * Keeps the user's session in one of three states (logged on, disconnected, logged off) and saves
 * it with the auth token, username, password and session cookie; it reacts to network findings,
 * session checks and expiry. Each state change runs as a transition on one queue, drained by
 * whichever thread enqueues first, so transitions run one at a time and in order; the start-up
 * holds that queue while its network probes answer. Going logged on may reset the cache store for
 * a different user, setting that user's queued writes aside to be uploaded later. Logging off ends
 * the store session, clears credentials and retires the reachability watch. Callbacks that may
 * outlive the manager hold the shared alive_ flag or the timer slot; shutdown(), run once from the
 * destructor or any thread, clears both.
 */
#include "Classes/Session/VLUserStateManager.h"

#include <algorithm>
#include <exception>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Model/CachedPost.h"
#include "Classes/Model/Store.h"
#include "Classes/Model/VLMemoryCache.h"
#include "Classes/Networking/RemoteAPIClient.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "Platform/AlertPresenter.h"
#include "Platform/Config.h"
#include "Platform/CookieStore.h"
#include "Platform/Dispatch.h"
#include "Platform/HttpClient.h"
#include "Platform/Keychain.h"
#include "Platform/Logging.h"
#include "Platform/Reachability.h"
#include "Platform/UserDefaults.h"

namespace tolva {

namespace {

// Title and text of the alert that sessionExpired() shows before it queues the log-off.
constexpr const char* kSessionExpiredTitle = "Session Expired";
constexpr const char* kSessionExpiredMessage =
    "Someone has logged in as you on another device. Please log back in to restore your "
    "session and no information will be lost.";

// Runs `fn` when it goes out of scope unless dismissed.
template <typename Fn>
class ScopeGuard {
  public:
    explicit ScopeGuard(Fn fn) : fn_(std::move(fn)) {}
    // Runs the function only while armed: dismiss() lets a path that ends normally skip the
    // cleanup.
    ~ScopeGuard() {
        if (armed_) fn_();
    }
    // Not copyable, so the function can never run twice from two copies.
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    void dismiss() { armed_ = false; }

  private:
    Fn fn_;
    bool armed_ = true;
};

// A cookie's property list as the log may show it: the value is masked.
std::string describeCookieForLog(Json properties) {
    // Only a JSON object with a "Value" key is changed, and it is the by-value copy that is
    // edited, so the caller's properties keep the real value.
    if (properties.is_object() && properties.contains("Value")) {
        properties["Value"] = logging::kMaskedValue;
    }
    // A property list that cannot be rendered as text logs as "(null)".
    return JSONStringRepresentation(properties).value_or("(null)");
}

// The default factory when Options gives none; restartCleaningTimer() calls it on the main queue
// with kClearCacheInterval and cleanMemoryCache.
std::unique_ptr<Timer> makeMainQueueTimer(double intervalSeconds, std::function<void()> fire) {
    return std::make_unique<Timer>(intervalSeconds, true, std::move(fire));
}

// What the cleaning timer runs when it fires: empties the shared memory cache.
void cleanMemoryCache() { VLMemoryCache::sharedInstance().cleanCache(); }

}  // namespace

// The cleaning timer with what makes it. Shared with the work queued for the
// main queue, which may run after the manager is gone.
struct VLUserStateManager::TimerSlot {
    // Set once in the constructor, from Options or makeMainQueueTimer.
    CleaningTimerFactory factory;
    // Replaced by restartCleaningTimer() on the main queue; reset by shutdown().
    std::unique_ptr<Timer> timer;
    // Cleared by shutdown(), so a restart still queued on the main queue makes no timer.
    bool alive = true;
};

namespace {
// Set once, when sharedInstance() first makes the manager, so stopSessionAndNetwork() can reach it
// without creating one.
std::atomic<VLUserStateManager*> gSharedManager{nullptr};
}  // namespace

VLUserStateManager& VLUserStateManager::sharedInstance() {
    // The static's initializer runs once, even under concurrent first calls, and publishes the
    // manager to gSharedManager before it is returned.
    static VLUserStateManager* manager = [] {
        auto* made = new VLUserStateManager(Options());
        gSharedManager.store(made);
        return made;
    }();
    return *manager;
}

// Null until sharedInstance() has run; never creates the manager.
VLUserStateManager* VLUserStateManager::sharedInstanceIfCreated() { return gSharedManager.load(); }

// Each dependency left unset in Options falls back to the program's shared one, and an empty probe
// host comes from the "probe_host" or "probe_host_2" configuration key. cookieStore_ is the remote
// client's own cookie store, so cookies restored here are the ones the client sends.
VLUserStateManager::VLUserStateManager(Options options)
    : keychain_(options.keychain ? *options.keychain : Keychain::shared()),
      reachabilityService_(options.reachability ? *options.reachability
                                                : ReachabilityService::system()),
      defaults_(options.userDefaults ? *options.userDefaults : UserDefaults::standard()),
      remoteClient_(options.remoteClient ? *options.remoteClient
                                         : RemoteAPIClient::sharedInstance()),
      cookieStore_(remoteClient_.cookieStore()),
      uploader_(options.uploader ? *options.uploader : TolvaLogFileManager::sharedInstance()),
      probeHost_(options.probeHost.empty() ? Config::shared().string("probe_host")
                                           : options.probeHost),
      probeHost2_(options.probeHost2.empty() ? Config::shared().string("probe_host_2")
                                             : options.probeHost2),
      sessionRecheckSeconds_(options.sessionRecheckSeconds),
      clearCacheTimer_(std::make_shared<TimerSlot>()),
      alertPresenter_(options.alertPresenter ? std::move(options.alertPresenter)
                                             : std::make_shared<LoggingAlertPresenter>()) {
    // Set before startUp(), because a transition to logged on queues a timer restart that calls
    // this factory.
    clearCacheTimer_->factory =
        options.makeCleaningTimer ? std::move(options.makeCleaningTimer) : makeMainQueueTimer;
    // The client reports to this manager from now on; shutdown() unregisters it.
    remoteClient_.setSession(this);
    // The start-up's first transition runs right here when no other thread is draining the queue;
    // its probes answer later.
    startUp();
}

VLUserStateManager::VLUserStateManager() : VLUserStateManager(Options()) {}

// shutdown() only works once, so an explicit earlier call makes this a no-op.
VLUserStateManager::~VLUserStateManager() { shutdown(); }

void VLUserStateManager::shutdown() {
    // The exchange lets only the first call do the work, whichever thread it comes from.
    if (shutDown_.exchange(true)) return;
    // Every callback that captured alive_ (probe answers, the upload check, the re-check) sees
    // false and does nothing, even when it runs after the manager is gone.
    alive_->store(false);
    remoteClient_.setSession(nullptr);
    NotificationCenter::defaultCenter().removeObserver(sessionExpiredObserver_);
    std::unique_ptr<Reachability> watch;
    {
        std::lock_guard<std::mutex> guard(watchMutex_);
        watch = std::move(reachability_);
    }
    if (watch) watch->stopNotifier();
    std::vector<std::unique_ptr<Reachability>> retired;
    {
        // Watches retired by log-offs that no drain has stopped yet are stopped here too.
        std::lock_guard<std::mutex> guard(queueMutex_);
        retired = std::move(retiredWatches_);
        // The clear makes the emptiness of the moved-from vector explicit instead of relying on
        // its moved-from state.
        retiredWatches_.clear();
    }
    for (auto& dropped : retired) dropped->stopNotifier();
    // A restart still queued on the main queue then makes no timer.
    clearCacheTimer_->alive = false;
    clearCacheTimer_->timer.reset();
}

void VLUserStateManager::startUp() {
    VLOG_TRACE();
    // Captured by the start-up steps, so their log lines carry startUp's prefix.
    const std::string where = logging::prefix(__FILE__, __func__);
    // Findings that the watch reports while it is being started here, and
    // every other transition asked for before the start-up is over, wait in
    // the queue and run after it.
    enqueueTransition([this, where] {
        // The stored state is restored directly, not through transition(): no notification is
        // posted and no state-change work (store reset, timer, cookie save) runs for it.
        state_.store(static_cast<int>(defaults_.integerForKey(kCachedAuthStateKey)));
        {
            // Only string values are taken; anything else under these keys leaves the field as it
            // was.
            const Json token = defaults_.objectForKey(kCachedAuthTokenKey);
            const Json user = defaults_.objectForKey(kCachedUsernameKey);
            std::lock_guard<std::mutex> guard(fieldsMutex_);
            if (token.is_string()) authToken_ = token.get<std::string>();
            if (user.is_string()) username_ = user.get<std::string>();
        }
        // Puts the stored session cookie back before the probes below can lead to a
        // re-authentication.
        readsSessionCookieFromKeyChain();
        setupReachability();
        uploadSetAsideQueuesWhenOnline();
        // A stored logged-off state is never disconnected: nothing to test.
        if (state() == kUserStateLoggedOff) return;
        // Held until the probes answer, so no watch finding and no setState() runs in between.
        // Each step either resumes the queue or hands on to the next probe, and runStartUpStep()
        // resumes it when a step throws.
        holdTransitions();
        testProbeHost([this, where](bool reachable) { startUpFoundNetwork(where, reachable); });
    });
    // The token is kept for shutdown() to remove; the callback captures this, so it must be
    // removed before the manager goes.
    sessionExpiredObserver_ = NotificationCenter::defaultCenter().addObserver(
        kUserSessionExpiredNotification, [this](const Notification&) { sessionExpired(); });
}

void VLUserStateManager::startUpFoundNetwork(const std::string& where, bool reachable) {
    // Re-authentication is sent whatever the stored state, as soon as the probe host answers.
    if (reachable) {
        VLOG_VERBOSE_RAW("{} We have internet, re-authenticating user...", where);
        remoteClient_.reauthenticateUser();
    }
    // Only a stored disconnected state needs a second probe. With a stored logged-on state and no
    // answer, the start-up ends here and the watch decides later.
    if (state() != kUserStateDisconnected) {
        resumeTransitions();
        return;
    }
    testProbeHost(
        [this, where](bool reachable) { startUpTestedDisconnectedState(where, reachable); });
}

void VLUserStateManager::startUpTestedDisconnectedState(const std::string& where, bool reachable) {
    if (reachable) {
        VLOG_VERBOSE_RAW("{} We were disconnected, and now have internet, reauthenticate user...",
                         where);
        // runTransition() rather than a bare transition(): a throw from the state change is logged
        // here, and the re-authentication below still goes out.
        runTransition([this] { transition(kUserStateLoggedOn); });
        remoteClient_.reauthenticateUser();
    } else {
        VLOG_VERBOSE_RAW("{} We were disconnected, and still don't have internet...", where);
        // The state stays disconnected, yet the logged-on notification is posted.
        postOnMainQueue(kUserIsLoggedOnNotification);
    }
    // Both branches end the start-up and let the queued transitions run.
    resumeTransitions();
}

void VLUserStateManager::testProbeHost(std::function<void(bool)> then) {
    // The answer may come on any thread and after shutdown: alive is captured by value so a late
    // answer does nothing, and `then` runs as a start-up step so a throw cannot leave the queue
    // held.
    auto answer = [this, alive = alive_, then = std::move(then)](bool reachable) {
        if (alive->load()) runStartUpStep([&] { then(reachable); });
    };
    // The one-shot probe asks probeHost2_, while the lasting watch of setupReachability() watches
    // probeHost_.
    reachabilityService_.canReach(probeHost2_, std::move(answer));
}

void VLUserStateManager::runStartUpStep(const std::function<void()>& step) {
    // A step that throws ends the start-up: the queue must not stay held.
    bool stepEnded = false;
    runTransition([&] {
        step();
        stepEnded = true;
    });
    // A step that ended normally has already resumed the queue or handed on to the next probe, so
    // it is not resumed twice.
    if (!stepEnded) resumeTransitions();
}

// ---------------------------------------------------------------- transition queue

void VLUserStateManager::enqueueTransition(std::function<void()> fn) {
    {
        // draining_ marks that some thread is already running the queue, and held_ that the
        // start-up holds it.
        std::lock_guard<std::mutex> guard(queueMutex_);
        transitions_.push_back(std::move(fn));
        // The running drain picks this item up (even when it is the caller's own transition that
        // enqueued it), so the caller returns without waiting for it.
        if (draining_ || held_) return;
        draining_ = true;
    }
    // The first caller drains on its own thread, running the queued transitions one after another.
    drainTransitions();
}

void VLUserStateManager::drainTransitions() {
    // However this ends, the queue is handed back: a queue left marked as
    // running would keep every later transition waiting for ever.
    ScopeGuard handBack([this] {
        std::lock_guard<std::mutex> guard(queueMutex_);
        draining_ = false;
    });
    // Watches that log-offs retire during this drain are stopped only after its last transition,
    // outside queueMutex_.
    std::vector<std::unique_ptr<Reachability>> retired;
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard<std::mutex> guard(queueMutex_);
            // A hold set by a transition stops the drain after that transition;
            // resumeTransitions() restarts it.
            if (transitions_.empty() || held_) {
                // Cleared under the same lock that saw the queue empty: a racing enqueue either
                // had its item seen here or finds draining_ false and drains itself.
                draining_ = false;
                retired = std::move(retiredWatches_);
                retiredWatches_.clear();
                break;
            }
            // Taken out under the lock and run without it, so a transition may enqueue more or
            // hold the queue.
            next = std::move(transitions_.front());
            transitions_.pop_front();
        }
        // A throw is logged and swallowed, so the loop goes on to the next transition.
        runTransition(next);
    }
    // The normal exit has already cleared draining_ under the lock; the guard would clear it again
    // after another thread may have started draining.
    handBack.dismiss();
    // Stopped after the lock is released.
    for (auto& watch : retired) watch->stopNotifier();
}

// Only this call's exceptions are caught; a transition that throws part way keeps the changes it
// made before the throw.
void VLUserStateManager::runTransition(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& error) {
        VLOG_ERROR("Session transition interrupted: {}", error.what());
    } catch (...) {
        VLOG_ERROR("Session transition interrupted");
    }
}

void VLUserStateManager::holdTransitions() {
    // Does not stop a running transition; the drain stops before the next one.
    std::lock_guard<std::mutex> guard(queueMutex_);
    held_ = true;
}

void VLUserStateManager::resumeTransitions() {
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        held_ = false;
        // When called from inside a running drain (a probe that answers at once), that drain goes
        // on with the queue.
        if (draining_) return;
        draining_ = true;
    }
    drainTransitions();
}

void VLUserStateManager::setState(int newState) {
    // Queued, so the state may not have changed yet when this returns.
    enqueueTransition([this, newState] { transition(newState); });
}

void VLUserStateManager::transition(int newState) {
    VLOG_TRACE();
    const int oldState = state_.load();
    // A repeated state does nothing, not even the stored write at the end.
    if (newState == oldState) return;
    // Stored first, so state() already reads the new state inside the steps below.
    state_.store(newState);

    if (newState == kUserStateLoggedOn) {
        VLOG_VERBOSE("Going into logged on state");
        const std::optional<std::string> previousUser = ownerOfCachedData();
        const std::optional<std::string> user = username();
        // An absent name on either side never counts as the same user.
        if (!previousUser || !user || *user != *previousUser) {
            VLOG_VERBOSE("Logged in as a different user, clearing cache.");
            // The previous user's queued writes are set aside under that name, not deleted.
            setQueueAsideAndResetStore(previousUser);
        }
        // Writes that an earlier reset set aside for this same user rejoin the queue, and the
        // store is recorded as this user's.
        if (user) takeBackSetAsideWrites(*user);
        uploadSetAsideQueuesWhenOnline();
        restartCleaningTimer();
        if (user) {
            // Used by ownerOfCachedData() when the store cannot tell whose data it holds.
            defaults_.setObject(kLastLoggedInUserKey, *user);
        } else {
            defaults_.removeObjectForKey(kLastLoggedInUserKey);
        }
        // Going from disconnected to logged on posts nothing.
        if (oldState == kUserStateLoggedOff) {
            VLOG_VERBOSE("Setting user as logged on");
            postOnMainQueue(kUserIsLoggedOnNotification);
        }
        // Makes the watch again after a log-off dropped it; does nothing while one runs.
        setupReachability();
        saveSessionCookieToKeyChain();
    } else if (newState == kUserStateDisconnected) {
        VLOG_VERBOSE("Going into disconnected on state");
        postOnMainQueue(kUserDisconnectedNotification);
    } else if (newState == kUserStateLoggedOff) {
        VLOG_VERBOSE("Going into logged off state");
        // What the session's syncs receive from now on is not written.
        Store::endSession();
        // The cookie and password are deleted under the current username, which stays set.
        clearSessionCookieAndRemoveFromKeyChain();
        setAuthToken(std::nullopt);
        setPassword(std::nullopt);
        postOnMainQueue(kUserLoggedOffNotification);
        std::unique_ptr<Reachability> dropped;
        {
            std::lock_guard<std::mutex> guard(watchMutex_);
            dropped = std::move(reachability_);
        }
        // Retired rather than stopped here: this runs inside a drain, which stops it after its
        // transitions end. Its late findings are already ignored, since reachabilityChanged()
        // finds no current watch.
        if (dropped) {
            std::lock_guard<std::mutex> guard(queueMutex_);
            retiredWatches_.push_back(std::move(dropped));
        }
        VLMemoryCache::sharedInstance().cleanCache();
        invalidateCleaningTimer();
    }

    // Saved for the next startUp() to read back; a value outside the three states runs no branch
    // above but is still stored.
    defaults_.setObject(kCachedAuthStateKey, newState);
}

std::optional<std::string> VLUserStateManager::ownerOfCachedData() const {
    // The store's own record wins. With no store, no recorded owner, or a read that throws, the
    // last logged-in user from the defaults is used.
    if (const std::shared_ptr<Store> store = Store::defaultStore()) {
        try {
            if (std::optional<std::string> owner = store->owner()) return owner;
        } catch (const std::exception& error) {
            VLOG_ERROR("Unable to read whose data the cache holds: {}", error.what());
        }
    }
    const Json lastUser = defaults_.objectForKey(kLastLoggedInUserKey);
    if (!lastUser.is_string()) return std::nullopt;
    return lastUser.get<std::string>();
}

void VLUserStateManager::setQueueAsideAndResetStore(
    const std::optional<std::string>& previousUser) {
    // Counted only for the warning; a failed count leaves it 0, and the reset still goes on.
    size_t queued = 0;
    if (const std::shared_ptr<Store> store = Store::defaultStore()) {
        try {
            queued = store->read([](Db& db) { return CachedPost::fetchAll(db).size(); });
        } catch (const std::exception& error) {
            VLOG_ERROR("Unable to count the queued writes: {}", error.what());
        }
    }
    if (queued > 0) {
        VLOG_WARN(
            "Setting {} queued writes of the previous user aside; they stay on the device "
            "until a copy of them is stored or that user logs on again",
            queued);
    }
    // The set-aside writes are labelled with previousUser, which may be absent.
    resetStore([&previousUser](Store& store, std::optional<Error>* error) {
        return store.setQueueAsideAndTruncateAll(previousUser, error);
    });
}

void VLUserStateManager::takeBackSetAsideWrites(const std::string& user) {
    const std::shared_ptr<Store> store = Store::defaultStore();
    if (!store) return;
    size_t restored = 0;
    std::optional<Error> error;
    store->blockingSave(
        [&](Db& db) {
            restored = CachedPost::restoreSetAside(db, user);
            // Recorded in the same save: once the writes are back, the store
            // is this user's.
            store->setOwner(user);
        },
        &error);
    // A failed save is only logged; transition() carries on.
    if (error) {
        VLOG_ERROR("Unable to record whose data the cache holds: {}", error->toString());
    } else if (restored > 0) {
        VLOG_WARN(
            "{} queued writes set aside at an earlier log-on of this user are back in the "
            "queue",
            restored);
    }
}

// Listed and sent on the main queue, one upload per owner; the writes of an
// upload still running are not sent again beside it. A copy that the bucket
// stored makes the device's copy redundant: only then is it deleted.
void VLUserStateManager::uploadSetAsideQueuesWhenOnline() {
    // A cheap local check first: without set-aside writes no probe is made.
    const std::shared_ptr<Store> store = Store::defaultStore();
    if (!store) return;
    try {
        if (!store->read([](Db& db) { return CachedPost::hasSetAside(db); })) return;
    } catch (const std::exception& error) {
        VLOG_ERROR("Unable to read the writes set aside: {}", error.what());
        return;
    }
    // The callback holds alive_, the uploader's address and the shared set of rowids in flight,
    // never the manager; the uploader must outlive the probe and the uploads.
    reachabilityService_.canReach(probeHost2_, [alive = alive_, uploader = &uploader_,
                                                sending = setAsideUploads_](bool reachable) {
        // After shutdown or without network nothing is sent; the next log-on or start-up tries
        // again.
        if (!alive->load() || !reachable) return;
        const std::shared_ptr<Store> store = Store::defaultStore();
        if (!store) return;
        std::vector<CachedPost::SetAside> queues;
        try {
            queues = store->read([](Db& db) { return CachedPost::fetchSetAside(db); });
        } catch (const std::exception& error) {
            VLOG_ERROR("Unable to read the writes set aside: {}", error.what());
            return;
        }
        for (CachedPost::SetAside& queue : queues) {
            // A queue with any rowid still in flight is skipped whole, so no write goes out twice
            // at once.
            if (std::any_of(queue.rowids.begin(), queue.rowids.end(),
                            [&](std::int64_t rowid) { return sending->contains(rowid); })) {
                continue;
            }
            // Marked before the upload starts; the completion unmarks them whether it succeeded or
            // not.
            sending->insert(queue.rowids.begin(), queue.rowids.end());
            auto sent = [sending, rowids = queue.rowids](bool success, std::optional<Error> error) {
                for (const std::int64_t rowid : rowids) sending->erase(rowid);
                if (!success) {
                    VLOG_WARN("{} queued writes set aside stay on the device: {}", rowids.size(),
                              error ? error->toString() : "the upload failed");
                    return;
                }
                const std::shared_ptr<Store> store = Store::defaultStore();
                if (!store) return;
                // Deleted only after a successful upload; if the delete fails the writes stay and
                // may be sent again later.
                store->backgroundSave(
                    [rowids](Db& db) { CachedPost::removeSetAside(db, rowids); },
                    [](bool, std::optional<Error> error) {
                        if (error) {
                            VLOG_ERROR("Unable to delete the writes set aside that were sent: {}",
                                       error->toString());
                        }
                    });
            };
            uploader->uploadUnsyncedQueue(std::move(queue.records), queue.owner, std::move(sent));
        }
    });
}

void VLUserStateManager::sessionUnconfirmed() {
    enqueueTransition([this] {
        // A log-off made while the check was on its way stands.
        if (state() == kUserStateLoggedOff) return;
        // From disconnected, transition() does nothing, but the re-check is still scheduled.
        transition(kUserStateDisconnected);
        scheduleSessionRecheck();
    });
}

void VLUserStateManager::sessionConfirmed() {
    enqueueTransition([this] {
        // Only a disconnected session is brought back: logged off stays logged off, and logged on
        // has nothing to do.
        if (state() != kUserStateDisconnected) return;
        VLOG_VERBOSE("The session was confirmed, going into logged on state");
        transition(kUserStateLoggedOn);
    });
}

// One re-check at a time: the checks that fail while one is scheduled (the
// start-up's two) add none.
void VLUserStateManager::scheduleSessionRecheck() {
    // The exchange lets only the first caller schedule; the flag is cleared when the re-check
    // fires.
    if (shutDown_.load() || recheckPending_.exchange(true)) return;
    // this is captured raw; the captured alive flag keeps the block from touching a manager that
    // was shut down.
    Dispatch::mainAfter(sessionRecheckSeconds_, [this, alive = alive_] {
        if (!alive->load()) return;
        // Cleared before the checks, so a failure of this re-check can schedule the next one.
        recheckPending_.store(false);
        // Without network the watch's finding brings the session back.
        if (state() != kUserStateDisconnected || !clientHasInternet()) return;
        VLOG_VERBOSE("Checking the session again");
        remoteClient_.reauthenticateUser();
    });
}

void VLUserStateManager::postOnMainQueue(const char* name) {
    const std::string notification = name;
    // The name is copied into the block and posted from the main queue, not from the transition's
    // thread.
    Dispatch::mainAfter(0, [notification] { NotificationCenter::defaultCenter().post(notification); });
}

// The timer lives on the main queue whichever thread makes the transition:
// each change is queued there, so changes keep the order of their transitions.
void VLUserStateManager::restartCleaningTimer() {
    Dispatch::main([slot = clearCacheTimer_] {
        // After shutdown no timer is made.
        if (!slot->alive) return;
        // The old timer is stopped before it is replaced.
        if (slot->timer) slot->timer->invalidate();
        slot->timer = slot->factory(kClearCacheInterval, cleanMemoryCache);
    });
}

void VLUserStateManager::invalidateCleaningTimer() {
    Dispatch::main([slot = clearCacheTimer_] {
        // No alive check is needed: after shutdown the slot holds no timer.
        if (slot->timer) slot->timer->invalidate();
    });
}

// ---------------------------------------------------------------- fields

std::optional<std::string> VLUserStateManager::username() const {
    // fieldsMutex_ guards the username, token, display name and presenter; getters return copies.
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    return username_;
}

void VLUserStateManager::setUsername(const std::optional<std::string>& username) {
    {
        std::lock_guard<std::mutex> guard(fieldsMutex_);
        username_ = username;
    }
    // Mirrored into the defaults so that the next start-up reads it back.
    if (username) {
        defaults_.setObject(kCachedUsernameKey, *username);
    } else {
        defaults_.removeObjectForKey(kCachedUsernameKey);
    }
}

std::string VLUserStateManager::password() {
    const std::optional<std::string> user = username();
    // Without a user the password is empty and the state is left alone.
    if (!user) return "";
    if (auto password = keychain_.passwordFor(kPasswordKeychainService, *user)) return *password;
    VLOG_ERROR("We have a username but no password!");
    // A user without a stored password is logged off; the log-off is queued, so this still returns
    // the empty string at once.
    setState(kUserStateLoggedOff);
    return "";
}

void VLUserStateManager::setPassword(const std::optional<std::string>& password) {
    const std::optional<std::string> user = username();
    // Without a username there is no keychain entry to write or delete.
    if (!user) return;
    if (password) {
        keychain_.setPassword(*password, kPasswordKeychainService, *user);
    } else {
        keychain_.deletePassword(kPasswordKeychainService, *user);
    }
}

std::optional<std::string> VLUserStateManager::authToken() const {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    return authToken_;
}

void VLUserStateManager::setAuthToken(const std::optional<std::string>& authToken) {
    VLOG_VERBOSE("Setting the auth token");
    {
        std::lock_guard<std::mutex> guard(fieldsMutex_);
        authToken_ = authToken;
    }
    // Mirrored into the defaults, which startUp() reads.
    if (authToken) {
        defaults_.setObject(kCachedAuthTokenKey, *authToken);
    } else {
        defaults_.removeObjectForKey(kCachedAuthTokenKey);
    }
}

std::optional<std::string> VLUserStateManager::displayName() const {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    return displayName_;
}

void VLUserStateManager::setDisplayName(const std::optional<std::string>& displayName) {
    // Kept in memory only, unlike the username and token.
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    displayName_ = displayName;
}

void VLUserStateManager::setAlertPresenter(std::shared_ptr<AlertPresenter> presenter) {
    // A null presenter is ignored, so sessionExpired() always has one.
    if (!presenter) return;
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    alertPresenter_ = std::move(presenter);
}

// ---------------------------------------------------------------- reachability

void VLUserStateManager::remoteUnreachable() {
    std::lock_guard<std::mutex> guard(watchMutex_);
    // Asks the running watch to probe again; does nothing when none runs (after a log-off or
    // shutdown).
    if (reachability_) reachability_->probeAgain();
}

bool VLUserStateManager::clientHasInternet() const {
    std::lock_guard<std::mutex> guard(watchMutex_);
    // False without a watch: after a log-off no internet is reported until the next log-on makes a
    // new watch.
    return reachability_ && reachability_->isReachable();
}

void VLUserStateManager::setupReachability() {
    VLOG_TRACE();
    Reachability* started = nullptr;
    {
        std::lock_guard<std::mutex> guard(watchMutex_);
        // One watch at a time, and none once shutdown has begun.
        if (reachability_ || shutDown_.load()) return;
        VLOG_VERBOSE_RAW("Setting up wifi reachability monitoring");
        auto watch = reachabilityService_.reachabilityWithHostname(probeHost_);
        // Each watch gets a new serial that its callbacks carry, so reachabilityChanged() can tell
        // a dropped watch's findings from the current one's.
        const std::uint64_t serial = ++reachabilitySerial_;
        watch->setReachableCallback(
            [this, serial](Reachability&) { reachabilityChanged(serial, true); });
        watch->setUnreachableCallback(
            [this, serial](Reachability&) { reachabilityChanged(serial, false); });
        started = watch.get();
        reachability_ = std::move(watch);
    }
    // Started outside watchMutex_: a watch may report its first finding from
    // inside startNotifier(). Only a log-off (or the shut-down, which waits
    // for no transition to run) drops the watch, and no log-off runs while
    // the caller's transition runs.
    if (!started->startNotifier()) {
        // A watch that fails to start stays in place: clientHasInternet() still asks it, and no
        // second one is made until a log-off drops it.
        VLOG_WARN("Cannot watch the reachability of [{}]", probeHost_);
    }
}

void VLUserStateManager::reachabilityChanged(std::uint64_t watchSerial, bool reachable) {
    const std::string where = logging::prefix(__FILE__, __func__);
    // Queued, so findings wait behind the held start-up and run in order with the other
    // transitions.
    enqueueTransition([this, where, watchSerial, reachable] {
        {
            // A finding of a watch that a log-off dropped changes nothing.
            std::lock_guard<std::mutex> guard(watchMutex_);
            if (!reachability_ || watchSerial != reachabilitySerial_) return;
        }
        const int current = state();
        if (reachable) {
            // Already logged on: only a warning. Logged off: the finding is ignored.
            if (current == kUserStateLoggedOn) {
                VLOG_WARN_RAW(
                    "{} The network monitor reported the internet came back while we were "
                    "logged on?",
                    where);
            } else if (current == kUserStateDisconnected) {
                VLOG_VERBOSE_RAW("{} Going into logged on from disconnected state", where);
                transition(kUserStateLoggedOn);
            }
        } else if (current == kUserStateLoggedOn) {
            VLOG_VERBOSE_RAW("{} Going into disconnected from logged on state", where);
            transition(kUserStateDisconnected);
        }
    });
}

// ---------------------------------------------------------------- session cookie

void VLUserStateManager::saveSessionCookieToKeyChain() {
    VLOG_TRACE();
    const std::optional<std::string> user = username();
    for (const Cookie& cookie : cookieStore_.cookies()) {
        // Only cookies with the session cookie's name are saved.
        if (cookie.name != kSessionCookieName) continue;
        const Json properties = cookie.propertyList(/*includeExpires=*/false);
        const std::optional<std::string> text = JSONString(properties);
        // The value is masked before it is logged.
        VLOG_SYSTEM_VERBOSE("cookieString: {}", describeCookieForLog(properties));
        // Without a username there is no keychain entry to write under.
        if (!text || !user) continue;
        keychain_.setPassword(*text, kSessionCookieKeychainService, *user);
    }
}

bool VLUserStateManager::readsSessionCookieFromKeyChain() {
    VLOG_TRACE();
    const std::optional<std::string> user = username();
    if (!user) return false;
    const std::optional<std::string> text =
        keychain_.passwordFor(kSessionCookieKeychainService, *user);
    if (!text) return false;
    // Parsed without the helper's failure line, which would show the start of
    // the text, and with it part of the cookie's value.
    const Json properties = Json::parse(*text, nullptr, false);
    if (!properties.is_object()) {
        VLOG_SYSTEM("jsonDict: (null)");
        return false;
    }
    VLOG_SYSTEM_VERBOSE("jsonDict: {}", describeCookieForLog(properties));
    const std::optional<Cookie> cookie = Cookie::fromPropertyList(properties);
    // A property list that does not describe a cookie leaves the cookie store unchanged.
    if (!cookie) return false;
    cookieStore_.setCookie(*cookie);
    return true;
}

void VLUserStateManager::clearSessionCookieAndRemoveFromKeyChain() {
    VLOG_TRACE();
    // Every cookie in the client's store goes, not only the session cookie.
    cookieStore_.deleteAllCookies();
    if (const std::optional<std::string> user = username()) {
        keychain_.deletePassword(kSessionCookieKeychainService, *user);
    }
}

// ---------------------------------------------------------------- store

void VLUserStateManager::setupDB() { Store::setupEncryptedAutoMigratingCoreDataStack(); }

void VLUserStateManager::cleanAndResetupDB() {
    VLOG_TRACE();
    // Empties every table, while setQueueAsideAndResetStore() keeps the queued writes aside.
    resetStore([](Store& store, std::optional<Error>* error) { return store.wipeAll(error); });
}

void VLUserStateManager::resetStore(
    const std::function<bool(Store&, std::optional<Error>*)>& empty) {
    // Ends the login session first, so syncs still in flight write nothing into the store being
    // emptied.
    Store::endSession();
    VLMemoryCache::sharedInstance().cleanCache();
    // With no stack set up there is nothing to empty; it is only set up.
    if (!Store::isEncryptedAutoMigratingCoreDataStackSetup()) {
        setupDB();
        return;
    }
    if (std::shared_ptr<Store> store = Store::defaultStore()) {
        std::optional<Error> error;
        // A failure to empty is logged, and the reset goes on.
        if (!empty(*store, &error)) {
            VLOG_ERROR("Unable to empty the cache: {}", error ? error->toString() : "");
        }
    }
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    // The synced token goes with the data, so the next sync starts without it.
    defaults_.removeObjectForKey(kSyncedTokenKey);
    setupDB();
}

// ---------------------------------------------------------------- expired session

void VLUserStateManager::sessionExpired() {
    std::shared_ptr<AlertPresenter> presenter;
    {
        std::lock_guard<std::mutex> guard(fieldsMutex_);
        // The presenter is copied under the lock and used outside it.
        presenter = alertPresenter_;
    }
    Alert alert;
    alert.title = kSessionExpiredTitle;
    alert.message = kSessionExpiredMessage;
    alert.buttons = {"OK"};
    // "OK" only closes the alert; the log-off does not wait for it.
    presenter->present(alert, [](size_t) {});
    // Queued, so the log-off neither waits for the alert nor runs inside its callback.
    setState(kUserStateLoggedOff);
}

void stopSessionAndNetwork(bool remoteClientUsed) {
    // Stops the manager only if one was made, so this never creates one; it goes first so that it
    // unregisters from the remote client before the client shuts down.
    if (VLUserStateManager* session = VLUserStateManager::sharedInstanceIfCreated()) {
        session->shutdown();
    }
    // The remote client is shut down only when the caller says it was used.
    if (remoteClientUsed) RemoteAPIClient::sharedInstance().shutdown();
    ReachabilityService::system().shutdown();
    HttpClient::shared().shutdown();
}

}  // namespace tolva
