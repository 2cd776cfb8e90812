#include "apps/desktop/app/application_quit_guard.h"

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/system/engine_process_identity.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QSessionManager>
#include <QTimer>

namespace zolv::desktop {

ApplicationQuitGuard::ApplicationQuitGuard(QCoreApplication *application, Backend *backend, const QString &enginePath)
    : m_application(application), m_backend(backend),
      m_enginePath(enginePath.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/ZolvEngine") : enginePath)
{
    application->installEventFilter(this);
    auto *gui = qobject_cast<QGuiApplication *>(application);
    if (!gui)
        return;
    refreshEngineProcess();
    connect(backend, &Backend::stateChanged, this, &ApplicationQuitGuard::refreshEngineProcess);
    // The session manager must be answered inside its own call.
    connect(gui, &QGuiApplication::commitDataRequest, this, &ApplicationQuitGuard::onCommitDataRequest, Qt::DirectConnection);
    connect(backend, &Backend::quitCancelled, this, &ApplicationQuitGuard::onQuitCancelled);
}

ApplicationQuitGuard::~ApplicationQuitGuard()
{
    m_application->removeEventFilter(this);
}

bool ApplicationQuitGuard::eventFilter(QObject *object, QEvent *event)
{
    if (event->type() == QEvent::Quit && object == m_application) {
        event->ignore();
        m_backend->quitApp();
        return true;
    }
    return QObject::eventFilter(object, event);
}

qint64 ApplicationQuitGuard::stateEnginePid() const
{
    bool ok = false;
    const qint64 pid = m_backend->state().value(QStringLiteral("enginePid")).toLongLong(&ok);
    return ok ? pid : 0;
}

void ApplicationQuitGuard::refreshEngineProcess()
{
    if (!m_backend->connected() || !m_backend->stateReady())
        return;
    const qint64 pid = stateEnginePid();
    if (pid == m_enginePid && m_identity && m_identity->isOpen() && m_identity->run() == EngineProcessIdentity::Run::Running)
        return;
    auto fresh = std::make_unique<EngineProcessIdentity>();
    if (fresh->open(pid, m_enginePath, nullptr)) {
        m_identity = std::move(fresh);
        m_enginePid = pid;
    } else {
        m_identity.reset();
        m_enginePid = 0;
    }
}

bool ApplicationQuitGuard::allowSessionEnd()
{
    const bool engineGone = m_backend->connected() && m_backend->stateReady() && stateEnginePid() == m_enginePid && m_identity
                            && m_identity->isOpen() && m_identity->run() == EngineProcessIdentity::Run::Ended;
    if (engineGone)
        return true;
    m_sessionQuitPending = true;
    notify(QObject::tr("系统的关机、注销或应用关闭请求已取消。Zolv 正在保存并退出；退出后请重试刚才的操作。"));
    QTimer::singleShot(0, m_backend, &Backend::quitApp);
    return false;
}

void ApplicationQuitGuard::onCommitDataRequest(QSessionManager &manager)
{
    if (!allowSessionEnd())
        manager.cancel();
}

void ApplicationQuitGuard::onQuitCancelled()
{
    if (!m_sessionQuitPending)
        return;
    m_sessionQuitPending = false;
    notify(QObject::tr("系统请求已取消，Zolv 尚未退出：%1。请处理后重试。").arg(m_backend->error()));
    emit m_backend->showMainRequested();
}

void ApplicationQuitGuard::notify(const QString &text) const
{
    if (m_notifier)
        m_notifier(text);
}

} // namespace zolv::desktop
