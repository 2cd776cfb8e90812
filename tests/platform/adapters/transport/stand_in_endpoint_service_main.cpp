// The stand-in endpoint service as a program of its own, for tests that need the service in another
// process (its own pid behind the pipe). It listens on the endpoint pipe in $XDG_RUNTIME_DIR, prints
// the service record a registry would hold for it as one JSON line ({"name", "state", "type",
// "startAccount", "pid"}), and serves until its standard input closes.
//
// Knobs: --grant-live-only, --change-descriptor-after N, --wrong-echo-after N, --status N,
// --silent-after N, --reply-delay-ms N, --short-write.

#include "stand_in_endpoint_service.h"

#include "platform/adapters/transport/endpoint_discovery.h"
#include "platform/host/services/service_registry.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <unistd.h>

using zolv::testing::StandInEndpointService;

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption liveOnly("grant-live-only", "Grant the live slot alone, without selective reset.");
    const QCommandLineOption changeDescriptor("change-descriptor-after", "Change the descriptor after N replies.", "N");
    const QCommandLineOption wrongEcho("wrong-echo-after", "Echo a wrong sequence after N replies.", "N");
    const QCommandLineOption status("status", "Status word of every reply after the hello.", "N");
    const QCommandLineOption silent("silent-after", "Answer nothing after N replies.", "N");
    const QCommandLineOption delay("reply-delay-ms", "Wait N ms before each reply.", "N");
    const QCommandLineOption shortWrite("short-write", "Cut the first reply short and close the pipe.");
    parser.addOptions({liveOnly, changeDescriptor, wrongEcho, status, silent, delay, shortWrite});
    parser.addHelpOption();
    parser.process(application);

    const auto number = [&parser](const QCommandLineOption &option, int otherwise) {
        bool ok = false;
        const int value = parser.value(option).toInt(&ok);
        if (parser.isSet(option) && !ok) {
            std::fprintf(stderr, "stand-in service: %s needs a number\n", qPrintable(option.names().first()));
            std::exit(2);
        }
        return parser.isSet(option) ? value : otherwise;
    };
    StandInEndpointService::Knobs knobs;
    if (parser.isSet(liveOnly)) {
        knobs.endpointMask = 0x01;
        knobs.capability = 0;
    }
    knobs.changeDescriptorAfter = number(changeDescriptor, -1);
    knobs.wrongEchoAfter = number(wrongEcho, -1);
    knobs.status = std::uint32_t(number(status, 0));
    knobs.silentAfter = number(silent, -1);
    knobs.replyDelayMs = number(delay, 0);
    knobs.shortWrite = parser.isSet(shortWrite);

    StandInEndpointService service(knobs);
    const QJsonObject record{{"name", zolv::platform::kEndpointServiceName},
                             {"state", int(zolv::platform::host::kServiceRunning)},
                             {"type", int(zolv::platform::host::kServiceOwnProcess)},
                             {"startAccount", "LocalSystem"},
                             {"pid", int(service.processId())}};
    std::printf("%s\n", QJsonDocument(record).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
