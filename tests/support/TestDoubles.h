#pragma once
// Controllable stand-ins for the platform seams: keychain, reachability,
// alerts, the session that a remote client acts on, and a peer that never
// answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Classes/Networking/RemoteSession.h"
#include "Platform/AlertPresenter.h"
#include "Platform/Dispatch.h"
#include "Platform/Keychain.h"
#include "Platform/Reachability.h"

namespace tolva::test {

// A keychain in memory. `failWrites` makes set and delete fail, and
// `throwOnWrite` makes them throw. After holdWrites() every set and delete
// waits (as a Secret Service call that hangs would) until releaseWrites().
class InMemoryKeychain : public Keychain {
  public:
    bool setPassword(const std::string& password, const std::string& service,
                     const std::string& account) override {
        if (!beginWrite()) return false;
        std::lock_guard<std::mutex> guard(mutex_);
        items_[{service, account}] = password;
        return true;
    }
    std::optional<std::string> passwordFor(const std::string& service,
                                           const std::string& account) override {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = items_.find({service, account});
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }
    bool deletePassword(const std::string& service, const std::string& account) override {
        if (!beginWrite()) return false;
        std::lock_guard<std::mutex> guard(mutex_);
        items_.erase({service, account});
        return true;
    }
    size_t size() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return items_.size();
    }

    void holdWrites() {
        std::lock_guard<std::mutex> guard(gateMutex_);
        held_ = true;
    }
    void releaseWrites() {
        std::lock_guard<std::mutex> guard(gateMutex_);
        held_ = false;
        gate_.notify_all();
    }
    // Waits until a write waits at the gate; false after `timeout`.
    bool waitForHeldWrite(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(gateMutex_);
        return gate_.wait_for(lock, timeout, [&] { return waitingWrites_ > 0; });
    }

    std::atomic<bool> failWrites{false};
    std::atomic<bool> throwOnWrite{false};

  private:
    bool beginWrite() {
        {
            std::unique_lock<std::mutex> lock(gateMutex_);
            ++waitingWrites_;
            gate_.notify_all();
            gate_.wait(lock, [&] { return !held_; });
            --waitingWrites_;
        }
        if (throwOnWrite) throw std::runtime_error("keychain write failed");
        return !failWrites;
    }

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    std::mutex gateMutex_;
    std::condition_variable gate_;
    bool held_ = false;      // GUARDED_BY(gateMutex_)
    int waitingWrites_ = 0;  // GUARDED_BY(gateMutex_)
};

// Reachability the test decides. setReachable() flips every watch of the
// service (started ones call their callback at once, on the calling thread,
// when their finding changes) and the answer of canReach(). A started watch
// reports its first finding at start, as the system's does. canReach()
// answers on the main queue, on a later turn; after holdProbes() its tests
// wait (like a host that never answers) until answerProbe() answers them.
class FakeReachabilityService : public ReachabilityService {
  public:
    explicit FakeReachabilityService(bool reachable = true) : state_(std::make_shared<State>()) {
        state_->reachable = reachable;
    }

    std::unique_ptr<Reachability> reachabilityWithHostname(
        const std::string& hostAndPort) override {
        std::lock_guard<std::mutex> guard(state_->mutex);
        ++state_->watchesMade;
        return std::make_unique<Watch>(hostAndPort, state_);
    }
    void canReach(const std::string& hostAndPort, Answer onMainQueue) override {
        bool reachable;
        {
            std::lock_guard<std::mutex> guard(state_->mutex);
            state_->probed.push_back(hostAndPort);
            if (state_->holdProbes) {
                state_->waiting.push_back(std::move(onMainQueue));
                return;
            }
            reachable = state_->reachable;
        }
        Dispatch::main([answer = std::move(onMainQueue), reachable] { answer(reachable); });
    }

    // From now on one-off tests wait for answerProbe().
    void holdProbes() {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->holdProbes = true;
    }
    // The one-off tests waiting for an answer.
    size_t waitingProbes() const {
        std::lock_guard<std::mutex> guard(state_->mutex);
        return state_->waiting.size();
    }
    // Answers the oldest waiting test on the main queue (a later turn).
    // Returns false when none waits.
    bool answerProbe(bool reachable) {
        Answer answer;
        {
            std::lock_guard<std::mutex> guard(state_->mutex);
            if (state_->waiting.empty()) return false;
            answer = std::move(state_->waiting.front());
            state_->waiting.erase(state_->waiting.begin());
        }
        Dispatch::main([answer = std::move(answer), reachable] { answer(reachable); });
        return true;
    }

    void setReachable(bool reachable) {
        std::vector<Watch*> watches;
        {
            std::lock_guard<std::mutex> guard(state_->mutex);
            state_->reachable = reachable;
            watches = state_->running;
        }
        for (Watch* watch : watches) watch->report(reachable);
    }
    // The hosts given to canReach(), in order.
    std::vector<std::string> probedHosts() const {
        std::lock_guard<std::mutex> guard(state_->mutex);
        return state_->probed;
    }
    int watchesMade() const {
        std::lock_guard<std::mutex> guard(state_->mutex);
        return state_->watchesMade;
    }
    int runningWatches() const {
        std::lock_guard<std::mutex> guard(state_->mutex);
        return static_cast<int>(state_->running.size());
    }
    // How often a running watch was asked to probe again; the finding stays
    // what setReachable() says.
    int probesAskedAgain() const {
        std::lock_guard<std::mutex> guard(state_->mutex);
        return state_->probesAskedAgain;
    }

  private:
    class Watch;
    struct State {
        mutable std::mutex mutex;
        bool reachable = true;
        std::vector<Watch*> running;
        std::vector<std::string> probed;
        bool holdProbes = false;
        std::vector<Answer> waiting;
        int watchesMade = 0;
        int probesAskedAgain = 0;
    };

    class Watch : public Reachability {
      public:
        Watch(std::string hostAndPort, std::shared_ptr<State> state)
            : Reachability(std::move(hostAndPort)), state_(std::move(state)) {}
        ~Watch() override { stopNotifier(); }

        bool startNotifier() override {
            bool reachable;
            {
                std::lock_guard<std::mutex> guard(state_->mutex);
                if (std::find(state_->running.begin(), state_->running.end(), this) !=
                    state_->running.end()) {
                    return true;
                }
                state_->running.push_back(this);
                reachable = state_->reachable;
            }
            report(reachable);
            return true;
        }
        void stopNotifier() override {
            std::lock_guard<std::mutex> guard(state_->mutex);
            auto& running = state_->running;
            running.erase(std::remove(running.begin(), running.end(), this), running.end());
        }
        bool isReachable() const override {
            std::lock_guard<std::mutex> guard(mutex_);
            return finding_ == 1;
        }
        void probeAgain() override {
            std::lock_guard<std::mutex> guard(state_->mutex);
            const auto& running = state_->running;
            if (std::find(running.begin(), running.end(), this) != running.end()) {
                ++state_->probesAskedAgain;
            }
        }

        void report(bool reachable) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                const int finding = reachable ? 1 : 0;
                if (finding_ == finding) return;
                finding_ = finding;
            }
            auto callback = reachable ? reachableCallback() : unreachableCallback();
            if (callback) callback(*this);
        }

      private:
        std::shared_ptr<State> state_;
        mutable std::mutex mutex_;
        int finding_ = -1;
    };

    std::shared_ptr<State> state_;
};

// A session for a remote client on its own: reports each state the client
// asks for; keeps nothing.
class RecordingSession : public RemoteSession {
  public:
    explicit RecordingSession(std::function<void(int state)> onState)
        : onState_(std::move(onState)) {}
    void setState(int state) override { onState_(state); }
    void setUsername(const std::optional<std::string>&) override {}
    void setPassword(const std::optional<std::string>&) override {}

  private:
    std::function<void(int)> onState_;
};

// A loopback TCP peer that never answers: it accepts nothing and its backlog
// of one is full, so the kernel drops every further connection attempt,
// which then hangs until its time-out (a black-holed host, on loopback).
class SilentTcpPeer {
  public:
    SilentTcpPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~SilentTcpPeer() {
        ::close(filler_);
        ::close(listener_);
    }
    SilentTcpPeer(const SilentTcpPeer&) = delete;
    SilentTcpPeer& operator=(const SilentTcpPeer&) = delete;

    std::string hostAndPort() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

// Records each alert; the test closes it with tap(), which runs the
// completion on the calling thread.
class RecordingAlertPresenter : public AlertPresenter {
  public:
    struct Presented {
        Alert alert;
        Completion completion;
    };

    void present(const Alert& alert, Completion completion) override {
        std::lock_guard<std::mutex> guard(mutex_);
        presented_.push_back({alert, std::move(completion)});
    }

    std::vector<Alert> alerts() const {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<Alert> result;
        for (const auto& p : presented_) result.push_back(p.alert);
        return result;
    }
    size_t count() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return presented_.size();
    }
    // Closes alert `index` (default: the last one) with button `button`.
    // Returns false when there is no such alert or it was closed already.
    bool tap(size_t button = 0, std::optional<size_t> index = std::nullopt) {
        Completion completion;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (presented_.empty()) return false;
            const size_t i = index.value_or(presented_.size() - 1);
            if (i >= presented_.size() || closed_.count(i)) return false;
            closed_.insert({i, true});
            completion = presented_[i].completion;
        }
        if (completion) completion(button);
        return true;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Presented> presented_;
    std::map<size_t, bool> closed_;
};

}  // namespace tolva::test
