#pragma once
// A session fixture with the local server in front of its remote client: the
// server listens on a free loopback port and the remote client knows that
// port, as the program sets them up. Shut down before the session fixture
// takes the remote client away.
#include <memory>
#include <utility>

#include "Classes/Networking/TolvaServer.h"
#include "support/SessionFixture.h"

namespace tolva::test {

class LocalServerFixture : public SessionFixture {
  protected:
    void TearDown() override {
        if (localServer) localServer->shutdown();
        drainMainQueue();
        localServer.reset();
        SessionFixture::TearDown();
    }

    // Starts the local server over `client` with `services` (their remote
    // client is this fixture's) and `delegate`.
    void startLocalServer(TolvaServer::Services services,
                          std::weak_ptr<TolvaServerDelegate> delegate = {}) {
        localServer = std::make_unique<TolvaServer>(0);
        localServer->setDelegate(std::move(delegate));
        services.remoteClient = client.get();
        localServer->setServices(std::move(services));
        localServer->startServer();
        ASSERT_TRUE(localServer->serverStarted());
        client->setLocalPort(localServer->port());
    }

    std::unique_ptr<TolvaServer> localServer;
};

}  // namespace tolva::test
