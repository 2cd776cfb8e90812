// The routing write under the pending marker (the nine keys of a routing save, three syncs) against
// one plain sync of the same store, which holds seven scenes' session documents as a user's does.
// Both change the file every time, so that every sync writes it.

#include "apps/engine/bindings/routing_settings_write.h"
#include "apps/engine/seams/settings_store.h"
#include "core/session/document/default_session_document.h"

#include <benchmark/benchmark.h>

#include <QJsonDocument>
#include <QTemporaryDir>

#include <memory>

namespace {

using namespace zolv::engine;

const QStringList kScenes{QStringLiteral("workspace"), QStringLiteral("custom"), QStringLiteral("singing"),
                          QStringLiteral("chat"),      QStringLiteral("gaming"), QStringLiteral("sales"),
                          QStringLiteral("radio")};

// A store on its own file with the seven scenes' documents in it.
struct SceneStore {
    QTemporaryDir directory;
    std::unique_ptr<SettingsStore> store;

    SceneStore()
    {
        store = std::make_unique<SettingsStore>(directory.filePath(QStringLiteral("Engine.conf")));
        const QString document =
            QString::fromUtf8(QJsonDocument(zolv::session::defaultSessionDocument()).toJson(QJsonDocument::Compact));
        for (const QString &scene : kScenes)
            store->setValue(QStringLiteral("panelScenes/v5/") + scene, document);
        store->sync();
    }
};

void BM_MarkerWriteNineKeys(benchmark::State &state)
{
    SceneStore scenes;
    const QStringList keys = routingSaveKeys(QStringLiteral("workspace"));
    qint64 round = 0;
    for (auto _ : state) {
        SettingsBatch values;
        for (const QString &key : keys)
            values.insert(key, QStringLiteral("round-%1").arg(++round));
        QString error;
        if (!writeSettingsWithPendingMarker(*scenes.store, values, false, error)) {
            state.SkipWithError("the write failed");
            return;
        }
    }
}
BENCHMARK(BM_MarkerWriteNineKeys)->Unit(benchmark::kMicrosecond);

void BM_PlainSyncSevenScenes(benchmark::State &state)
{
    SceneStore scenes;
    qint64 round = 0;
    for (auto _ : state) {
        scenes.store->setValue(QStringLiteral("devices/audioMode"), QStringLiteral("round-%1").arg(++round));
        scenes.store->sync();
        if (scenes.store->status() != QSettings::NoError) {
            state.SkipWithError("the sync failed");
            return;
        }
    }
}
BENCHMARK(BM_PlainSyncSevenScenes)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
