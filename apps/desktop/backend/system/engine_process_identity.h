#pragma once

#include <QString>

#include <memory>

namespace zolv::platform::host {
class OpenedProcess;
}

namespace zolv::desktop {

// The engine process as it runs now: bound by its pid, the expected executable and its creation time,
// and held open so that its end is seen even after the pid is reused. The quit guard keeps one to tell
// a gone engine from a running one; the update hand-over keeps one to wait for the engine's end.
//
// Thread use: the GUI thread.
class EngineProcessIdentity
{
public:
    enum class Run { Running, Ended, Unknown };

    EngineProcessIdentity();
    ~EngineProcessIdentity();
    EngineProcessIdentity(const EngineProcessIdentity &) = delete;
    EngineProcessIdentity &operator=(const EngineProcessIdentity &) = delete;

    static QString openFailureText();

    // Binds the running process `pid` whose image is `expectedExecutable`; false with the failure text.
    bool open(qint64 pid, const QString &expectedExecutable, QString *error);
    bool isOpen() const { return m_open; }
    quint32 pid() const { return m_pid; }
    QString image() const { return m_image; }
    quint64 creationTime() const { return m_creationTime; }
    // A look without waiting: still running, ended, or not readable.
    Run run() const;

private:
    bool fail(QString *error) const;

    quint32 m_pid = 0;
    bool m_open = false;
    QString m_expectedExecutable;
    QString m_image;
    quint64 m_creationTime = 0;
    std::unique_ptr<platform::host::OpenedProcess> m_process;
};

} // namespace zolv::desktop
