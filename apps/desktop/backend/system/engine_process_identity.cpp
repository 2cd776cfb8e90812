/*
 * Binds one running process to an expected executable and later tells whether that same process
 * still runs. open() checks the pid and the executable path, opens the process, compares its image
 * with the expected file and sets m_open only after every check has passed. run() then reads the
 * exit code through the process kept in m_process.
 */
#include "apps/desktop/backend/system/engine_process_identity.h"

#include "platform/host/processes/linux_process_system.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QObject>

namespace zolv::desktop {

namespace {

constexpr qint64 kMaxPid = 0x7FFFFFFF;

} // namespace

EngineProcessIdentity::EngineProcessIdentity() = default;
// Defined here because m_process can only be deleted where OpenedProcess is a complete type.
EngineProcessIdentity::~EngineProcessIdentity() = default;

QString EngineProcessIdentity::openFailureText()
{
    return QObject::tr("无法确认原音频引擎进程身份，未准备安装更新。");
}

bool EngineProcessIdentity::fail(QString *error) const
{
    if (error)
        *error = openFailureText();
    return false;
}

bool EngineProcessIdentity::open(qint64 pid, const QString &expectedExecutable, QString *error)
{
    // Also rejects this program's own pid and a second open on a bound object. The upper bound
    // keeps the later cast to quint32 exact.
    if (pid < 2 || m_open || pid > kMaxPid || pid == QCoreApplication::applicationPid())
        return fail(error);
    const QFileInfo expected(expectedExecutable);
    // Links are resolved on both sides, so a path through a link still matches. The result is
    // empty when the file does not exist.
    m_expectedExecutable = expected.canonicalFilePath();
    if (m_expectedExecutable.isEmpty() || !expected.isFile() || !expected.isExecutable())
        return fail(error);
    m_pid = quint32(pid);
    // m_process stays set when a later check fails, so an object that got this far cannot be
    // opened again.
    if (m_process)
        return fail(error);
    const platform::host::LinuxProcessSystem processes;
    m_process = processes.open(m_pid);
    if (!m_process || run() != Run::Running)
        return fail(error);
    std::u16string image;
    std::uint64_t created = 0;
    if (!m_process->imagePath(image) || !m_process->creationTime(created))
        return fail(error);
    // Linux file names are case-sensitive: the image must be the very file.
    const QString canonicalImage = QFileInfo(QString::fromStdU16String(image)).canonicalFilePath();
    // The second look at the process rules out one that ended while its image and creation time
    // were being read.
    if (canonicalImage != m_expectedExecutable || run() != Run::Running)
        return fail(error);
    m_image = canonicalImage;
    m_creationTime = created;
    m_open = true;
    return true;
}

EngineProcessIdentity::Run EngineProcessIdentity::run() const
{
    std::uint32_t code = 0;
    if (!m_process || !m_process->exitCode(code))
        return Run::Unknown;
    return code == platform::host::kStillActive ? Run::Running : Run::Ended;
}

} // namespace zolv::desktop
