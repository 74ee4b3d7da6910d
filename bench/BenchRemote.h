#pragma once
// The remote API client of the benchmarks that talk to the tests' fake
// remote server (HTTPS on loopback): its own cookie store, HTTP client and
// a reachability that is always online. Set the server domain to the fake
// server's before the first call. Make and destroy it on the main thread,
// after any TolvaServer that uses it has shut down.
#include <glib.h>

#include <memory>

#include "Classes/Networking/RemoteAPIClient.h"
#include "Platform/CookieStore.h"
#include "Platform/HttpClient.h"
#include "support/FakeRemoteServer.h"
#include "support/TestDoubles.h"

namespace tolva::bench {

class FakeRemoteClient {
  public:
    FakeRemoteClient()
        : http_(std::make_unique<HttpClient>(
              HttpClient::Options{test::FakeRemoteServer::caFile(), &cookies_})),
          client_(test::remoteClientFor(*http_, reachability_)) {}
    // Ends the HTTP client's transfers, runs the completions they posted,
    // then lets the remote client go.
    ~FakeRemoteClient() {
        http_.reset();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        client_.reset();
    }
    FakeRemoteClient(const FakeRemoteClient&) = delete;
    FakeRemoteClient& operator=(const FakeRemoteClient&) = delete;

    RemoteAPIClient& client() { return *client_; }

  private:
    CookieStore cookies_;
    test::FakeReachabilityService reachability_{true};
    std::unique_ptr<HttpClient> http_;
    std::unique_ptr<RemoteAPIClient> client_;
};

}  // namespace tolva::bench
