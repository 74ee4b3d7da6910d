#pragma once
// The login session as the remote client sees it. The session state manager
// implements it and hands itself to its client (RemoteAPIClient::setSession),
// and withdraws it before it goes away; the client's session events and
// account operations act on the session only through it, and do nothing
// while no session is set.
#include <optional>
#include <string>

namespace tolva {

enum VLUserState : int {
    kUserStateLoggedOff = 0,
    kUserStateDisconnected = 1,
    kUserStateLoggedOn = 2,
};

class RemoteSession {
  public:
    virtual ~RemoteSession() = default;

    // Moves the session to `state` (a VLUserState). Any thread; returns
    // without waiting for transitions that run elsewhere.
    virtual void setState(int state) = 0;
    // Keep the credentials of a successful login (none forgets them). Any
    // thread.
    virtual void setUsername(const std::optional<std::string>& username) = 0;
    virtual void setPassword(const std::optional<std::string>& password) = 0;

    // A failed request ended the session (status 401, or a redirect to the
    // login service root).
    void logOff() { setState(kUserStateLoggedOff); }

    // The remote could not confirm the session and did not say that it had
    // ended (no network, a time-out, an error status, a reply that is not the
    // status answer). A session that is not logged off becomes disconnected,
    // keeping its password and cookie, and is checked again later while it
    // stays so. Any thread.
    virtual void sessionUnconfirmed() { setState(kUserStateDisconnected); }
    // The remote confirmed the session: a disconnected session is logged on
    // again. Any thread.
    virtual void sessionConfirmed() {}
    // A remote call got no HTTP response at all (no route, refused, a
    // time-out, a broken transfer): whether the network is there is worth
    // finding out again now. Any thread; returns at once.
    virtual void remoteUnreachable() {}
};

}  // namespace tolva
