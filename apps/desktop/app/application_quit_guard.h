#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QCoreApplication;
class QSessionManager;

namespace zolv::desktop {

class Backend;
class EngineProcessIdentity;

// Closes the roads out of the program that skip the engine's save: a Quit event on the application
// becomes Backend::quitApp, and a session end is refused (and turned into that quit) unless the
// engine process it tracks has already ended.
//
// Thread use: the GUI thread.
class ApplicationQuitGuard : public QObject
{
public:
    using Notifier = std::function<void(const QString &)>;

    // An empty engine path means the engine beside this program.
    ApplicationQuitGuard(QCoreApplication *application, Backend *backend, const QString &enginePath);
    ~ApplicationQuitGuard() override;

    void setNotifier(Notifier notifier) { m_notifier = std::move(notifier); }
    // Re-binds the tracked engine process from the Backend's state.
    void refreshEngineProcess();
    // Whether a session end may pass now; otherwise it has been refused and the quit queued.
    bool allowSessionEnd();
    qint64 trackedPid() const { return m_enginePid; }
    const EngineProcessIdentity *identity() const { return m_identity.get(); }

protected:
    bool eventFilter(QObject *object, QEvent *event) override;

private:
    void onCommitDataRequest(QSessionManager &manager);
    void onQuitCancelled();
    void notify(const QString &text) const;
    qint64 stateEnginePid() const;

    QCoreApplication *m_application;
    Backend *m_backend;
    QString m_enginePath;
    qint64 m_enginePid = 0;
    std::unique_ptr<EngineProcessIdentity> m_identity;
    Notifier m_notifier;
    bool m_sessionQuitPending = false;
};

} // namespace zolv::desktop
