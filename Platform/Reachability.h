#pragma once
// Whether a host can be reached: a watch that reports changes, and a one-off
// test that answers on the main queue. Hosts are written "host", "host:port"
// or "[v6]:port"; port 443 when none is given.
//
// Threads: no test or watch ever connects on the main thread. A watch probes
// on its own worker thread and calls back there; a one-off test connects on a
// worker thread of the service and delivers its answer on the main queue.
//
// A watch of the system's service probes when it starts, when the system
// reports a network change, at a steady interval while it runs, and when its
// owner asks (probeAgain()): a host that stops answering, or answers again,
// on a network that stays up is noticed within that interval.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GCancellable GCancellable;

namespace tolva {

// A running watch of one host.
class Reachability {
  public:
    using Callback = std::function<void(Reachability&)>;

    explicit Reachability(std::string hostAndPort) : hostAndPort_(std::move(hostAndPort)) {}
    virtual ~Reachability() = default;
    Reachability(const Reachability&) = delete;
    Reachability& operator=(const Reachability&) = delete;

    const std::string& hostAndPort() const { return hostAndPort_; }

    // REQUIRES: the watch is not started. The callbacks run on the watch's
    // own serial queue (of the system watch: a worker thread of its own), one
    // at a time: once for the first finding after start, then at each change.
    void setReachableCallback(Callback callback);
    void setUnreachableCallback(Callback callback);

    // Starts watching. Returns false when the watch cannot run.
    virtual bool startNotifier() = 0;
    // Stops watching. Once it returns no callback starts (a callback that is
    // running, and called it, finishes). Safe to call more than once.
    virtual void stopNotifier() = 0;
    // The last finding; before the first one, whether the device has a network.
    virtual bool isReachable() const = 0;
    // Asks for a new finding soon (a call to the host just got no answer,
    // say), made off the calling thread; a change calls the callbacks as
    // usual, never from inside this call. Any thread; nothing when the watch
    // is not running.
    virtual void probeAgain() {}

  protected:
    Callback reachableCallback() const;
    Callback unreachableCallback() const;

  private:
    const std::string hostAndPort_;
    mutable std::mutex mutex_;
    Callback reachable_;    // GUARDED_BY(mutex_)
    Callback unreachable_;  // GUARDED_BY(mutex_)
};

// Makes watches and runs one-off tests. The seam that tests replace.
class ReachabilityService {
  public:
    // Receives whether the host can be reached; runs on the main queue.
    using Answer = std::function<void(bool reachable)>;

    virtual ~ReachabilityService() = default;

    // The system's service: GNetworkMonitor reports network changes, and each
    // finding is a TCP connection attempt to the host.
    static ReachabilityService& system();

    // A new watch of the host, not yet started. Never null.
    virtual std::unique_ptr<Reachability> reachabilityWithHostname(
        const std::string& hostAndPort) = 0;
    // Tests whether a TCP connection to the host opens within the service's
    // probe time-out, off the calling thread, and runs `onMainQueue` with the
    // answer on a later turn of the main queue. Returns at once; callable
    // from any thread. After shutdown() the answer is false.
    virtual void canReach(const std::string& hostAndPort, Answer onMainQueue) = 0;
    // Ends the tests still running (their answers are dropped) and waits for
    // their threads. Call on the main thread, once nothing asks for tests
    // any more; the watches are stopped by their owners.
    virtual void shutdown() {}
};

// How often a running watch of the system's service probes its host again
// when nothing else asks it to.
inline constexpr double kReachabilityRecheckSeconds = 5.0;

// The system's service. `probeTimeoutSeconds` bounds every TCP attempt;
// its watches probe again every `recheckSeconds` (none when 0).
class SystemReachabilityService : public ReachabilityService {
  public:
    explicit SystemReachabilityService(double probeTimeoutSeconds = 3.0,
                                       double recheckSeconds = kReachabilityRecheckSeconds);
    // Shuts down.
    ~SystemReachabilityService() override;

    std::unique_ptr<Reachability> reachabilityWithHostname(const std::string& hostAndPort) override;
    // One worker thread per test, so that a host that never answers delays
    // no other test.
    void canReach(const std::string& hostAndPort, Answer onMainQueue) override;
    void shutdown() override;

    // The TCP test behind canReach, on the calling thread, with its own
    // time-out. Blocks: never call it on the main thread.
    static bool canConnect(const std::string& hostAndPort, double timeoutSeconds);

  private:
    struct Probe;
    // REQUIRES: mutex_ held.
    void joinFinishedProbesLocked();

    const double probeTimeoutSeconds_;
    const double recheckSeconds_;
    // Cancelled by shutdown(): ends every attempt at once.
    GCancellable* const stopping_;
    std::mutex mutex_;
    bool shutDown_ = false;                       // GUARDED_BY(mutex_)
    std::vector<std::shared_ptr<Probe>> probes_;  // GUARDED_BY(mutex_)
};

}  // namespace tolva
