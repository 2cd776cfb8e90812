#include "apps/device-control/sound_server/endpoint_persistence.h"

#include "platform/host/pulse/virtual_devices/pulse_virtual_audio_device.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace zolv::devicecontrol {

namespace {

const QString kScriptName = QStringLiteral("zolv-virtual-endpoints.pa");
const QString kPipeWireName = QStringLiteral("zolv-virtual-endpoints.conf");
const QString kBlockStart = QStringLiteral("### Zolv virtual recording endpoints (added by ZolvDeviceControl)");
const QString kBlockEnd = QStringLiteral("### end of Zolv virtual recording endpoints");
const QString kSystemScript = QStringLiteral(".include /etc/pulse/default.pa");

QString configHome()
{
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    return xdg.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : xdg;
}

// Replaces the file's content at once; a symbolic link (a default.pa kept in a dotfiles folder) is
// written through to its target.
bool writeWhole(const QString &path, const QByteArray &bytes, QString *error)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        *error = QStringLiteral("cannot make the folder of %1").arg(path);
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

EndpointPersistence::EndpointPersistence(bool pipeWire)
    : m_pipeWire(pipeWire)
    , m_configHome(configHome())
{
}

QString EndpointPersistence::dropInPath() const
{
    return m_pipeWire ? m_configHome + QStringLiteral("/pipewire/pipewire-pulse.conf.d/") + kPipeWireName
                      : m_configHome + QStringLiteral("/pulse/") + kScriptName;
}

QString EndpointPersistence::defaultScriptPath() const
{
    return m_configHome + QStringLiteral("/pulse/default.pa");
}

bool EndpointPersistence::persisted() const
{
    return QFileInfo::exists(dropInPath());
}

QString EndpointPersistence::pulseScript()
{
    // A module that cannot load must not stop the server at login.
    QString script = QStringLiteral("# Zolv virtual recording endpoints, written by ZolvDeviceControl ensure --persist.\n.nofail\n");
    for (int slot = 0; slot < platform::host::kZolvSlotCount; ++slot) {
        script += QStringLiteral("load-module module-null-sink ") + QString::fromStdString(virtualSinkArguments(slot)) + u'\n';
        script += QStringLiteral("load-module module-remap-source ") + QString::fromStdString(virtualSourceArguments(slot)) + u'\n';
    }
    return script;
}

QString EndpointPersistence::includeBlock(const QString &scriptPath, bool withSystemScript)
{
    QString block = kBlockStart + u'\n';
    // A new default.pa replaces the system's: it must still load it.
    if (withSystemScript)
        block += kSystemScript + u'\n';
    block += QStringLiteral(".ifexists %1\n.include %1\n.endif\n").arg(scriptPath) + kBlockEnd + u'\n';
    return block;
}

QString EndpointPersistence::pipeWireDropIn()
{
    QString text = QStringLiteral("# Zolv virtual recording endpoints, written by ZolvDeviceControl ensure --persist.\npulse.cmd = [\n");
    const auto entry = [](const QString &module, const std::string &arguments) {
        QString escaped = QString::fromStdString(arguments);
        escaped.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\""));
        return QStringLiteral("    { cmd = \"load-module\" args = \"%1 %2\" flags = [ \"nofail\" ] }\n").arg(module, escaped);
    };
    for (int slot = 0; slot < platform::host::kZolvSlotCount; ++slot) {
        text += entry(QStringLiteral("module-null-sink"), virtualSinkArguments(slot));
        text += entry(QStringLiteral("module-remap-source"), virtualSourceArguments(slot));
    }
    return text + QStringLiteral("]\n");
}

bool EndpointPersistence::persist(QString *error) const
{
    if (m_pipeWire)
        return writeWhole(dropInPath(), pipeWireDropIn().toUtf8(), error);
    if (!writeWhole(dropInPath(), pulseScript().toUtf8(), error))
        return false;
    const QString defaultPath = defaultScriptPath();
    QFile existing(defaultPath);
    const bool exists = existing.exists();
    QByteArray content;
    if (exists) {
        if (!existing.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1").arg(defaultPath);
            return false;
        }
        content = existing.readAll();
        existing.close();
        // Once is enough.
        if (content.contains(kBlockStart.toUtf8()))
            return true;
        if (!content.isEmpty() && !content.endsWith('\n'))
            content += '\n';
    }
    content += includeBlock(dropInPath(), !exists).toUtf8();
    return writeWhole(defaultPath, content, error);
}

bool EndpointPersistence::forget(QString *error) const
{
    if (QFileInfo::exists(dropInPath()) && !QFile::remove(dropInPath())) {
        *error = QStringLiteral("cannot delete %1").arg(dropInPath());
        return false;
    }
    if (m_pipeWire)
        return true;
    const QString defaultPath = defaultScriptPath();
    QFile file(defaultPath);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(defaultPath);
        return false;
    }
    const QByteArray content = file.readAll();
    file.close();
    const qsizetype start = content.indexOf(kBlockStart.toUtf8());
    if (start < 0)
        return true;
    const QByteArray end = kBlockEnd.toUtf8() + '\n';
    const qsizetype stop = content.indexOf(end, start);
    if (stop < 0)
        return true;
    const QByteArray block = content.mid(start, stop + end.size() - start);
    const QByteArray rest = content.left(start) + content.mid(stop + end.size());
    // A default.pa that held only what was added for the drop-in was made for it.
    if (rest.trimmed().isEmpty() && block.contains(kSystemScript.toUtf8())) {
        if (!QFile::remove(defaultPath)) {
            *error = QStringLiteral("cannot delete %1").arg(defaultPath);
            return false;
        }
        return true;
    }
    return writeWhole(defaultPath, rest, error);
}

} // namespace zolv::devicecontrol
