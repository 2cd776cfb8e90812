// A writer that the kill test ends with SIGKILL at a random moment: it writes the nine routing keys
// under the pending marker, round after round, each key tagged with the round's number. It goes on
// from the round the file holds; it says "started" once its first round is written, that is once it
// got past whatever lock file the writer before it left.

#include "apps/engine/bindings/routing_settings_write.h"
#include "apps/engine/seams/settings_store.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 2)
        return 2;
    zolv::engine::SettingsStore store(QString::fromLocal8Bit(argv[1]));
    const QStringList keys = zolv::engine::routingSaveKeys(QStringLiteral("workspace"));
    qint64 round = store.value(keys.first()).toString().section(u'-', 1).toLongLong();
    for (bool first = true;; first = false) {
        ++round;
        zolv::engine::SettingsBatch values;
        for (const QString &key : keys)
            values.insert(key, QStringLiteral("round-%1").arg(round));
        QString error;
        if (!zolv::engine::writeSettingsWithPendingMarker(store, values, false, error))
            return 3;
        if (first) {
            std::fputs("started\n", stdout);
            std::fflush(stdout);
        }
    }
}
