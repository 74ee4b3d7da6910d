/*
 * Tests whether a host can be reached by opening a TCP connection with GIO on a private main
 * context, bounded by a timeout and an optional stop cancellable. NetworkMonitorReachability runs
 * a worker thread with its own main loop. Probes are queued there at start, on each
 * "network-changed" signal, on an optional recheck timer and on probeAgain(). Its callbacks fire
 * only when the finding changes. SystemReachabilityService makes these watches and also runs
 * one-off tests on threads that it joins later, or at shutdown, which cancels them all.
 */
#include "Platform/Reachability.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "Platform/Dispatch.h"
#include "Platform/Logging.h"

namespace tolva {

// ---------------------------------------------------------------- Reachability

void Reachability::setReachableCallback(Callback callback) {
    std::lock_guard<std::mutex> guard(mutex_);
    reachable_ = std::move(callback);
}

void Reachability::setUnreachableCallback(Callback callback) {
    std::lock_guard<std::mutex> guard(mutex_);
    unreachable_ = std::move(callback);
}

// Returns a copy, so the caller runs it without the lock; a watch copies both callbacks into its
// worker at startNotifier(), so setting them later does not reach a running watch.
Reachability::Callback Reachability::reachableCallback() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return reachable_;
}

Reachability::Callback Reachability::unreachableCallback() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return unreachable_;
}

// ---------------------------------------------------------------- TCP test

namespace {

struct ConnectAttempt {
    bool done = false;
    bool connected = false;
};

void connectFinished(GObject* source, GAsyncResult* result, gpointer data) {
    auto* attempt = static_cast<ConnectAttempt*>(data);
    GError* error = nullptr;
    GSocketConnection* connection =
        g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, &error);
    // Only whether a connection opens matters, so it is closed at once; any error, a cancellation
    // or timeout included, leaves connected false.
    if (connection) {
        attempt->connected = true;
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        g_object_unref(connection);
    }
    g_clear_error(&error);
    // Setting done ends the loop in connectWithin().
    attempt->done = true;
}

// A GLib timer's interval: whole milliseconds, at least one.
guint millisecondsOf(double seconds) {
    // For example 2.5 s gives 2500 ms; 0.0004 s rounds to 0 and a negative value stays below 1, so
    // both become 1 ms.
    return static_cast<guint>(std::max(1.0, std::round(seconds * 1000)));
}

gboolean cancelNow(gpointer cancellable) {
    g_cancellable_cancel(G_CANCELLABLE(cancellable));
    return G_SOURCE_REMOVE;
}

// An attempt's cancellable and the context its thread runs.
struct AttemptLink {
    GMainContext* context;
    GCancellable* cancellable;
};

// Runs on the thread that cancelled `stop`: hands the cancellation to the
// attempt's own thread. GLib (2.74) leaks a cancellable source (the socket's
// wait makes one) when its cancellable is cancelled on one thread while
// another thread destroys the source, so the attempt's cancellable is only
// ever cancelled on the attempt's thread.
void stopAttempt(GCancellable*, gpointer data) {
    const auto* link = static_cast<AttemptLink*>(data);
    // The idle source holds its own reference to the cancellable, dropped when the source is
    // destroyed, so the cancellable stays valid even after connectWithin() has released its own
    // reference.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, cancelNow, g_object_ref(link->cancellable), g_object_unref);
    g_source_attach(source, link->context);
    g_source_unref(source);
}

// Runs the attempt on a private main context, so it works on any thread and
// never runs other work of the caller's loop. `stop`, when given, ends the
// attempt early.
bool connectWithin(const std::string& hostAndPort, double timeoutSeconds, GCancellable* stop) {
    // An empty host fails without any attempt being made.
    if (hostAndPort.empty()) return false;
    GMainContext* context = g_main_context_new();
    // As the thread-default context, it receives the sources that the async connect creates, so
    // its callbacks run only in the loops below.
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    // Lives until the disconnect below, which waits for a handler that runs.
    AttemptLink attemptLink{context, cancellable};
    // GLib runs the handler at once when stop is already cancelled, so such an attempt is
    // cancelled on its first iteration.
    const gulong link =
        stop ? g_cancellable_connect(stop, G_CALLBACK(stopAttempt), &attemptLink, nullptr) : 0;
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_enable_proxy(client, FALSE);
    ConnectAttempt attempt;
    // 443 is the port used when hostAndPort names none.
    g_socket_client_connect_to_host_async(client, hostAndPort.c_str(), 443, cancellable,
                                          connectFinished, &attempt);
    GSource* timer = g_timeout_source_new(millisecondsOf(timeoutSeconds));
    // The timer cancels the same cancellable; connectFinished() still runs, with a cancellation
    // error, so the loop below ends.
    g_source_set_callback(timer, cancelNow, cancellable, nullptr);
    g_source_attach(timer, context);
    while (!attempt.done) g_main_context_iteration(context, TRUE);
    // The timer is destroyed before the cancellable is released because its callback holds no
    // reference to it.
    g_source_destroy(timer);
    g_source_unref(timer);
    if (stop) g_cancellable_disconnect(stop, link);
    g_object_unref(client);
    // Drains the sources still pending, such as a stopAttempt() idle source, before the context is
    // released.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return attempt.connected;
}

// GNetworkMonitor emits its signals on the main context that was the
// thread-default one when it was first made. Making it on the global default
// context keeps it from binding to a watch thread that later ends.
GNetworkMonitor* networkMonitor() {
    // Made once; its reference is never dropped.
    static GNetworkMonitor* monitor = [] {
        g_main_context_push_thread_default(g_main_context_default());
        GNetworkMonitor* m = g_network_monitor_get_default();
        g_main_context_pop_thread_default(g_main_context_default());
        return m;
    }();
    return monitor;
}

// ---------------------------------------------------------------- system watch

class NetworkMonitorReachability : public Reachability {
  public:
    NetworkMonitorReachability(std::string hostAndPort, double probeTimeoutSeconds,
                               double recheckSeconds)
        : Reachability(std::move(hostAndPort)),
          probeTimeoutSeconds_(probeTimeoutSeconds),
          recheckSeconds_(recheckSeconds) {}
    ~NetworkMonitorReachability() override { stopNotifier(); }

    bool startNotifier() override;
    void stopNotifier() override;
    bool isReachable() const override;
    void probeAgain() override;

  private:
    struct Worker;
    const double probeTimeoutSeconds_;
    const double recheckSeconds_;
    // Guards only worker_; the Worker's own fields are set before its thread starts or are atomic.
    mutable std::mutex mutex_;
    std::shared_ptr<Worker> worker_;  // GUARDED_BY(mutex_)
};

// The watch's serial queue: a thread running its own main context. Shared
// with the queued work and the signal handler, so it outlives a watch that
// is stopped from one of its own callbacks.
struct NetworkMonitorReachability::Worker : std::enable_shared_from_this<Worker> {
    // Passed to the callbacks as the Reachability that changed.
    Reachability* owner = nullptr;
    std::string hostAndPort;
    double timeoutSeconds = 3;
    Callback onReachable;
    Callback onUnreachable;

    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GCancellable* stopping = g_cancellable_new();
    std::thread thread;
    gulong handler = 0;
    // Set once, by stopNotifier(); checked before and after each connect, so a probe that ends
    // after the stop reports nothing.
    std::atomic<bool> stopped{false};
    // At most one probe waits in the queue at a time: three network changes before a probe runs
    // give one probe.
    std::atomic<bool> probeQueued{false};
    std::atomic<int> finding{-1};  // -1 before the first probe, else 0 or 1

    ~Worker() {
        g_object_unref(stopping);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    static gboolean runProbe(gpointer data) {
        // Does nothing once the worker is gone.
        if (auto worker = static_cast<std::weak_ptr<Worker>*>(data)->lock()) worker->probe();
        return G_SOURCE_REMOVE;
    }
    static gboolean recheck(gpointer data) {
        if (auto worker = static_cast<std::weak_ptr<Worker>*>(data)->lock()) worker->queueProbe();
        // Keeps the recheck timer repeating; each tick queues a probe, merged with any already
        // waiting.
        return G_SOURCE_CONTINUE;
    }
    static void dropWeakData(gpointer data) { delete static_cast<std::weak_ptr<Worker>*>(data); }

    void queueProbe() {
        if (stopped.load() || probeQueued.exchange(true)) return;
        GSource* source = g_idle_source_new();
        // Queued work holds the worker weakly: the context it sits in is the worker's.
        g_source_set_callback(source, runProbe, new std::weak_ptr<Worker>(weak_from_this()),
                              dropWeakData);
        g_source_attach(source, context);
        g_source_unref(source);
    }

    void probe() {
        // Cleared before connecting, so a request that arrives during the connect queues a further
        // probe.
        probeQueued.store(false);
        if (stopped.load()) return;
        // Blocks the worker thread for up to timeoutSeconds; cancelling stopping ends it early.
        const bool reachable = connectWithin(hostAndPort, timeoutSeconds, stopping);
        if (stopped.load()) return;
        // The first probe always reports, because -1 never equals 0 or 1. Later probes report only
        // a change: 1 after 1 stays silent, 0 after 1 calls onUnreachable.
        const int previous = finding.exchange(reachable ? 1 : 0);
        if (previous == (reachable ? 1 : 0)) return;
        const Callback& callback = reachable ? onReachable : onUnreachable;
        // Runs on the worker thread.
        if (callback) callback(*owner);
    }

    static void networkChanged(GNetworkMonitor*, gboolean, gpointer data) {
        // Runs on the global default context, where the monitor was made, so it only queues the
        // work.
        if (auto worker = static_cast<std::weak_ptr<Worker>*>(data)->lock()) worker->queueProbe();
    }
    // Frees the weak pointer when the signal handler is disconnected.
    static void dropWeak(gpointer data, GClosure*) {
        delete static_cast<std::weak_ptr<Worker>*>(data);
    }

    static gboolean quitLoop(gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    }
};

// Returns true at once for a running watch; returns false only when there is no network monitor.
bool NetworkMonitorReachability::startNotifier() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (worker_) return true;
    GNetworkMonitor* monitor = networkMonitor();
    if (!monitor) return false;
    auto worker = std::make_shared<Worker>();
    worker->owner = this;
    worker->hostAndPort = hostAndPort();
    worker->timeoutSeconds = probeTimeoutSeconds_;
    worker->onReachable = reachableCallback();
    worker->onUnreachable = unreachableCallback();
    // The handler holds the worker weakly, so the monitor does not keep the worker alive.
    worker->handler = g_signal_connect_data(
        monitor, "network-changed", G_CALLBACK(Worker::networkChanged),
        new std::weak_ptr<Worker>(worker), Worker::dropWeak, GConnectFlags(0));
    // Queued before the thread starts; the source waits in the context until the loop runs.
    worker->queueProbe();
    if (recheckSeconds_ > 0) {
        GSource* timer = g_timeout_source_new(millisecondsOf(recheckSeconds_));
        g_source_set_callback(timer, Worker::recheck, new std::weak_ptr<Worker>(worker),
                              Worker::dropWeakData);
        g_source_attach(timer, worker->context);
        g_source_unref(timer);
    }
    // The captured shared_ptr keeps the worker alive until the thread ends.
    worker->thread = std::thread([worker] {
        g_main_context_push_thread_default(worker->context);
        g_main_loop_run(worker->loop);
        // Runs the sources left after the loop quits; a queued probe returns at once because
        // stopped is set.
        while (g_main_context_iteration(worker->context, FALSE)) {
        }
        g_main_context_pop_thread_default(worker->context);
    });
    worker_ = std::move(worker);
    return true;
}

void NetworkMonitorReachability::stopNotifier() {
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Taking the worker out under the lock makes a second call, or the destructor, find none.
        worker = std::move(worker_);
    }
    if (!worker) return;
    worker->stopped.store(true);
    // Interrupts a running connect through stopAttempt().
    g_cancellable_cancel(worker->stopping);
    g_signal_handler_disconnect(networkMonitor(), worker->handler);
    // Quitting through the queue works whether or not the loop has started.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, Worker::quitLoop, worker->loop, nullptr);
    g_source_attach(source, worker->context);
    g_source_unref(source);
    // From one of the worker's own callbacks, join would wait on itself; the detached thread keeps
    // the worker alive through its captured pointer.
    if (worker->thread.get_id() == std::this_thread::get_id()) {
        worker->thread.detach();
    } else {
        worker->thread.join();
    }
}

void NetworkMonitorReachability::probeAgain() {
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        worker = worker_;
    }
    // Does nothing when the watch is not started.
    if (worker) worker->queueProbe();
}

bool NetworkMonitorReachability::isReachable() const {
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        worker = worker_;
    }
    // Prefers the last probe's finding; before the first probe, or when not started, falls back to
    // the monitor's network-available flag.
    if (worker) {
        const int finding = worker->finding.load();
        if (finding >= 0) return finding == 1;
    }
    GNetworkMonitor* monitor = networkMonitor();
    return monitor && g_network_monitor_get_network_available(monitor);
}

}  // namespace

// ---------------------------------------------------------------- service

// One one-off test: its thread, and whether the thread is done.
struct SystemReachabilityService::Probe {
    std::thread thread;
    std::atomic<bool> finished{false};
};

ReachabilityService& ReachabilityService::system() {
    // Allocated once and never deleted.
    static SystemReachabilityService* service = new SystemReachabilityService();
    return *service;
}

SystemReachabilityService::SystemReachabilityService(double probeTimeoutSeconds,
                                                     double recheckSeconds)
    : probeTimeoutSeconds_(probeTimeoutSeconds),
      recheckSeconds_(recheckSeconds),
      stopping_(g_cancellable_new()) {}

// Shutdown joins every test thread before the shared cancellable is released.
SystemReachabilityService::~SystemReachabilityService() {
    shutdown();
    g_object_unref(stopping_);
}

std::unique_ptr<Reachability> SystemReachabilityService::reachabilityWithHostname(
    const std::string& hostAndPort) {
    return std::make_unique<NetworkMonitorReachability>(hostAndPort, probeTimeoutSeconds_,
                                                        recheckSeconds_);
}

// The answer always arrives on the main queue; after shutdown it is false.
void SystemReachabilityService::canReach(const std::string& hostAndPort, Answer onMainQueue) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Each call reaps the test threads that have ended.
    joinFinishedProbesLocked();
    if (shutDown_) {
        Dispatch::main([answer = std::move(onMainQueue)] {
            if (answer) answer(false);
        });
        return;
    }
    auto probe = std::make_shared<Probe>();
    probe->thread = std::thread([this, probe, hostAndPort, answer = std::move(onMainQueue)] {
        const bool reachable = connectWithin(hostAndPort, probeTimeoutSeconds_, stopping_);
        // A test that ends after shutdown posts no answer.
        if (!g_cancellable_is_cancelled(stopping_)) {
            Dispatch::main([answer, reachable] {
                if (answer) answer(reachable);
            });
        }
        // Set last, so joining a thread seen as finished returns promptly.
        probe->finished.store(true);
    });
    probes_.push_back(std::move(probe));
}

void SystemReachabilityService::joinFinishedProbesLocked() {
    // Moves unfinished tests to the front; the finished ones after them are joined, then erased.
    auto finished = std::partition(probes_.begin(), probes_.end(),
                                   [](const auto& probe) { return !probe->finished.load(); });
    for (auto it = finished; it != probes_.end(); ++it) (*it)->thread.join();
    probes_.erase(finished, probes_.end());
}

void SystemReachabilityService::shutdown() {
    std::vector<std::shared_ptr<Probe>> probes;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        shutDown_ = true;
        probes = std::move(probes_);
        probes_.clear();
    }
    // Cancelled outside the lock; shutDown_ already blocks new tests, and running ones end early.
    g_cancellable_cancel(stopping_);
    for (auto& probe : probes) probe->thread.join();
}

// Blocks the caller for up to timeoutSeconds, with no way to stop it early.
bool SystemReachabilityService::canConnect(const std::string& hostAndPort, double timeoutSeconds) {
    return connectWithin(hostAndPort, timeoutSeconds, nullptr);
}

}  // namespace tolva
