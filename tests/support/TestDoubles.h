#pragma once
// Controllable stand-ins for the platform seams: keychain, reachability and
// alerts.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/AlertPresenter.h"
#include "Platform/Dispatch.h"
#include "Platform/Keychain.h"
#include "Platform/Reachability.h"

namespace tolva::test {

// A keychain in memory. `failWrites` makes set and delete fail.
class InMemoryKeychain : public Keychain {
  public:
    bool setPassword(const std::string& password, const std::string& service,
                     const std::string& account) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (failWrites) return false;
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
        std::lock_guard<std::mutex> guard(mutex_);
        if (failWrites) return false;
        items_.erase({service, account});
        return true;
    }
    size_t size() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return items_.size();
    }

    bool failWrites = false;

  private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

// Reachability the test decides. setReachable() flips every watch of the
// service (started ones call their callback at once, on the calling thread,
// when their finding changes) and the answer of canReach(). A started watch
// reports its first finding at start, as the system's does.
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
    bool canReach(const std::string& hostAndPort) override {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->probed.push_back(hostAndPort);
        return state_->reachable;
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

  private:
    class Watch;
    struct State {
        mutable std::mutex mutex;
        bool reachable = true;
        std::vector<Watch*> running;
        std::vector<std::string> probed;
        int watchesMade = 0;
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
