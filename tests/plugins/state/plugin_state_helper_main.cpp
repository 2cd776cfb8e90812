// A second process for the plug-in state store tests.
//   plugin_state_helper hold-lock <root>   takes the store's lock, prints "locked" and keeps it
//                                          until its standard input closes
//   plugin_state_helper write <root> <seed> prints "ready" and stores new large states until killed
#include "plugins/state/plugin_state_reference.h"
#include "plugins/state/plugin_state_store.h"
#include "plugins/state/plugin_state_store_handles.h"

#include "state_payloads.h"

#include <QCoreApplication>
#include <QJsonValue>
#include <QRandomGenerator>

#include <cstdio>

namespace {

constexpr char kWriterClassId[] = "00112233445566778899AABBCCDDEEFF";

int holdLock(const QString &root)
{
    zolv::plugins::PluginStateStoreHandles store;
    QString error;
    if (!store.open(root, true, error) || !store.lock(0, {}, error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::puts("locked");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}

// Large states, so that writing and syncing the file take a good share of every round: a kill
// then often lands inside a commit.
int writeStates(const QString &root, quint32 seed)
{
    QRandomGenerator generator(seed);
    const zolv::plugins::PluginStateStoreOptions options = zolv::plugins::pluginStateStoreOptions(root);
    const QByteArray base = zolv::tests::statePayload(8 * 1024 * 1024 + generator.bounded(12 * 1024 * 1024), seed);
    std::puts("ready");
    std::fflush(stdout);
    for (quint32 round = 0;; ++round) {
        // Another state each round: letters inside the component stream keep its Base64 canonical.
        QByteArray payload = base;
        for (int index = 0; index < 8; ++index)
            payload[100 + index] = char('A' + generator.bounded(26));
        QJsonValue value;
        QString error;
        if (!zolv::plugins::storePluginState(options, payload, QLatin1String(kWriterClassId), value, error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("hold-lock"))
        return holdLock(arguments.at(2));
    if (arguments.size() == 4 && arguments.at(1) == QLatin1String("write"))
        return writeStates(arguments.at(2), arguments.at(3).toUInt());
    std::fputs("usage: plugin_state_helper hold-lock <root> | write <root> <seed>\n", stderr);
    return 2;
}
