#pragma once

// A minimal X11 session manager (XSMP over ICE) played by a test: it listens on a private ICE socket,
// registers one client, asks it to save before a shutdown and grants the interaction it asks for,
// and records what the client answers. Driven from the test's thread through pump().

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class X11SessionManager
{
public:
    X11SessionManager();
    ~X11SessionManager();
    X11SessionManager(const X11SessionManager &) = delete;
    X11SessionManager &operator=(const X11SessionManager &) = delete;

    // The value of SESSION_MANAGER that names this manager; empty when it could not listen.
    QByteArray address() const;
    QString error() const;

    // Handles what arrived until `done` holds or `timeoutMs` passes; false on time-out.
    bool pumpUntil(const std::function<bool()> &done, int timeoutMs);

    // Asks the client to save its state before the session shuts down, letting it interact.
    void askShutdownSave();

    bool registered() const;
    bool interactionRequested() const;
    bool interactionDone() const;
    bool shutdownCancelled() const;
    bool saveDone() const;
    bool connectionClosed() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};
