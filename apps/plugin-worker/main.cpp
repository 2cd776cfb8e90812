// ZolvPluginWorker: serves one plug-in to the engine over the inherited block and socket, or scans
// one module into a report file.
#include "apps/plugin-worker/scan/scan_module.h"
#include "apps/plugin-worker/scan_report_file.h"
#include "apps/plugin-worker/serve/serve_session.h"
#include "platform/host/realtime/realtime_kit_broker.h"
#include "platform/host/timing/audio_thread_setup.h"

#include <QApplication>
#include <QDir>
#include <QJsonObject>

#include <cstring>
#include <sys/resource.h>

namespace {

// An unsigned decimal number without sign, spaces or base prefix; nothing for anything else.
std::optional<quint64> decimalHandle(const char *text)
{
    if (!text || !*text)
        return std::nullopt;
    quint64 value = 0;
    for (const char *c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return std::nullopt;
        const quint64 digit = quint64(*c - '0');
        if (value > (std::numeric_limits<quint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

int serveMain(int argc, char **argv)
{
    if (argc != 6 || std::strcmp(argv[2], "--mapping") != 0 || std::strcmp(argv[4], "--control") != 0)
        return zolv::plugin::kServeExitBadArguments;
    const std::optional<quint64> mapping = decimalHandle(argv[3]);
    const std::optional<quint64> control = decimalHandle(argv[5]);
    if (!mapping || !control || *mapping == 0 || *control == 0)
        return zolv::plugin::kServeExitBadArguments;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // The audio thread asks the desktop's broker when the system refuses it a real-time priority.
    static zolv::platform::host::RealtimeKitBroker realtimeKit;
    zolv::platform::host::installProAudioScheduling({nullptr, &realtimeKit});
    return zolv::plugin::runServeSession(application, *mapping, *control);
}

int scanMain(int argc, char **argv)
{
    if (argc != 5 || std::strcmp(argv[1], "--scan") != 0 || std::strcmp(argv[3], "--result") != 0)
        return zolv::plugin::kScanExitBadArguments;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QString module = QDir::current().absoluteFilePath(QString::fromLocal8Bit(argv[2]));
    const QJsonObject report = zolv::plugin::scan::scanReport(module);
    return zolv::plugin::writeScanReport(report, QString::fromLocal8Bit(argv[4]));
}

} // namespace

int pluginWorkerMain(int argc, char **argv)
{
    // A crashing plug-in ends the process quietly: no core file.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0)
        return serveMain(argc, argv);
    return scanMain(argc, argv);
}

int main(int argc, char **argv) { return pluginWorkerMain(argc, argv); }
