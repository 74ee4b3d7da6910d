#pragma once
// Whether a host can be reached: a watch that reports changes, and a one-off
// synchronous test. Hosts are written "host", "host:port" or "[v6]:port";
// port 443 when none is given.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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
    virtual ~ReachabilityService() = default;

    // The system's service: GNetworkMonitor reports network changes, and each
    // finding is a TCP connection attempt to the host.
    static ReachabilityService& system();

    // A new watch of the host, not yet started. Never null.
    virtual std::unique_ptr<Reachability> reachabilityWithHostname(
        const std::string& hostAndPort) = 0;
    // Whether a TCP connection to the host opens within the service's probe
    // time-out. Blocks the caller until then; callable from any thread.
    virtual bool canReach(const std::string& hostAndPort) = 0;
};

// The system's service. `probeTimeoutSeconds` bounds every TCP attempt.
class SystemReachabilityService : public ReachabilityService {
  public:
    explicit SystemReachabilityService(double probeTimeoutSeconds = 3.0);

    std::unique_ptr<Reachability> reachabilityWithHostname(const std::string& hostAndPort) override;
    bool canReach(const std::string& hostAndPort) override;

    // The TCP test behind canReach, with its own time-out.
    static bool canConnect(const std::string& hostAndPort, double timeoutSeconds);

  private:
    double probeTimeoutSeconds_;
};

}  // namespace tolva
