// The pending-marker write on a real INI file: a sync that really fails (the file swapped for a
// directory around it) at each stage leaves the old values and the marker, the keep-marker flag, a
// key that only the organisation's file holds, and the Runtime's routing write and save over it.

#include "../runtime/runtime_over_fakes.h"

#include "apps/engine/bindings/routing_settings_write.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

namespace test_routing_settings_write {

using namespace zolv::engine;

namespace {

// A missing or unopenable file gives the same empty array as an empty file, so a caller comparing
// contents must first check that its reference copy is not empty.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Puts a directory where the INI file is for the length of one sync of the given stage, so that
// the store's atomic replacement of the file fails whoever runs it.
struct FileSwap {
    // The file must already exist on disk when the chosen stage begins, because the swap starts by
    // renaming it; the tests therefore seed and sync first.
    QString path;
    // Stage numbers reported to the hooks start at 1, so 0 matches none of them and the swap never
    // happens.
    unsigned stage = 0;
    bool swapped = false;

    // A failed QVERIFY here returns from this helper only, not from the test. The flag is set
    // last, so it is true only when both the rename and the mkdir worked.
    void before(unsigned current)
    {
        if (current != stage)
            return;
        QVERIFY(QFile::rename(path, path + QStringLiteral(".aside")));
        QVERIFY(QDir().mkdir(path));
        swapped = true;
    }
    void after(unsigned current)
    {
        // Without the flag check, a swap that never took place would be undone: the rmdir would
        // then be aimed at the real file.
        if (current != stage || !swapped)
            return;
        // rmdir removes only an empty directory, and it has to go first, since the rename back
        // needs the path to be free.
        QVERIFY(QDir().rmdir(path));
        QVERIFY(QFile::rename(path + QStringLiteral(".aside"), path));
        swapped = false;
    }
};

// What a new handle on the file reads, as a restarted engine would.
QVariant reread(const QString &path, const QString &key)
{
    QSettings settings(path, QSettings::IniFormat);
    return settings.value(key);
}

bool rereadContains(const QString &path, const QString &key)
{
    QSettings settings(path, QSettings::IniFormat);
    return settings.contains(key);
}

QString compact(const QJsonArray &array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// QJsonObject keeps its keys sorted, so two equal objects give the same text whatever order they
// were built in: {"endpointId":"headset","left":0,"right":1}. That makes plain string comparison
// of stored values valid.
QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

// The tests share no state: each works in its own temporary directory. The stage numbers used
// throughout are 1 for setting the marker, 2 for writing the values, 3 for removing the marker and
// 4 for the step that follows a failure.
class TestRoutingSettingsWrite : public QObject
{
    Q_OBJECT

private slots:
    void failedStageKeepsTheOldValues_data()
    {
        QTest::addColumn<unsigned>("stage");
        QTest::newRow("marker set") << 1u;
        QTest::newRow("values written") << 2u;
        QTest::newRow("marker removed") << 3u;
    }

    // A store whose status keeps its first error: one store per case.
    void failedStageKeepsTheOldValues()
    {
        QFETCH(unsigned, stage);
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("Engine.conf"));
        {
            // The inner scope closes the seeding store before the store under test opens, so that
            // one starts from values already on disk.
            SettingsStore seed(path);
            seed.setValue(QStringLiteral("devices/audioMode"), QStringLiteral("shared"));
            seed.setValue(QStringLiteral("devices/bindingsV1"), QStringLiteral("[]"));
            seed.sync();
        }
        SettingsStore store(path);
        FileSwap swap{path, stage};
        QList<unsigned> seen;
        // Two of the keys have an old value and the third has none, so the rollback has to do both
        // of its jobs: put back a value and remove a key.
        const SettingsBatch values{{QStringLiteral("devices/audioMode"), QStringLiteral("exclusive-low-latency")},
                                   {QStringLiteral("devices/bindingsV1"), QStringLiteral(R"([{"id":"binding-live"}])")},
                                   {QStringLiteral("devices/previewMixV1"), QStringLiteral("mix-live")}};
        QString error;
        // The first hook runs before a stage's sync and the second after it. The real file is
        // therefore back in place before stage 4, which lets the failure step write the rollback
        // and the marker to it. The stage is recorded before the swap is tried.
        const bool written = writeSettingsWithPendingMarker(
            store, values, false, error,
            [&](unsigned current) {
                seen.append(current);
                swap.before(current);
            },
            [&](unsigned current) { swap.after(current); });
        QVERIFY(!written);
        QCOMPARE(error, kRoutingWriteFailedText);
        // Every stage up to the failing one, then the failure step.
        QList<unsigned> expectedStages;
        // A failure at stage 2, for example, gives 1, 2, 4: stage 3 is skipped, because removing
        // the marker would hide the failure.
        for (unsigned s = 1; s <= stage; ++s)
            expectedStages.append(s);
        expectedStages.append(4u);
        QCOMPARE(seen, expectedStages);

        QCOMPARE(reread(path, QStringLiteral("devices/audioMode")).toString(), QStringLiteral("shared"));
        QCOMPARE(reread(path, QStringLiteral("devices/bindingsV1")).toString(), QStringLiteral("[]"));
        // Absence is checked with contains, since reading an absent key and comparing its text
        // could not tell it from a key stored empty.
        QVERIFY(!rereadContains(path, QStringLiteral("devices/previewMixV1")));
        // This holds for all three rows. When stage 1 fails the marker did not get to the file
        // then, so the failure step must have put it there; when stage 3 fails it must still be
        // there although the values had already been written once.
        QCOMPARE(reread(path, kRoutingWritePendingKey).toString(), QStringLiteral("true"));
    }

    void writeQueuedBehindAFailureIsRefused_data()
    {
        QTest::addColumn<unsigned>("firstFailsAt"); // 0: the first write succeeds
        // True means the test waits for the first outcome before posting the second write, so the
        // second is chosen on values already rolled back and is allowed to run.
        QTest::addColumn<bool>("secondAfterFirstOutcome");
        QTest::addColumn<bool>("secondWritten");
        QTest::newRow("queued behind a failure") << 2u << false << false;
        QTest::newRow("queued behind a failed marker") << 1u << false << false;
        QTest::newRow("taken after the failure arrived") << 2u << true << true;
        QTest::newRow("queued behind a success") << 0u << false << true;
    }

    // Two posted writes, the second taken from an image that already held the first's values. When
    // the first fails, the second must not run on the file: its last stage would clear the marker
    // the failure left for the next start, and its values were chosen on values rolled back.
    void writeQueuedBehindAFailureIsRefused()
    {
        QFETCH(unsigned, firstFailsAt);
        QFETCH(bool, secondAfterFirstOutcome);
        QFETCH(bool, secondWritten);
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("Engine.conf"));
        const QString mode = QStringLiteral("devices/audioMode");
        const QString bindings = QStringLiteral("devices/bindingsV1");
        const QString previewMix = QStringLiteral("devices/previewMixV1");
        {
            SettingsStore seed(path);
            seed.setValue(mode, QStringLiteral("shared"));
            seed.setValue(bindings, QStringLiteral("[]"));
            seed.sync();
        }
        SettingsStore store(path);
        FileSwap swap{path, firstFailsAt};
        // An empty optional means that no outcome has arrived yet, which a plain bool could not
        // tell from a reported failure.
        std::optional<bool> first, second;
        QString secondError;
        // The call only posts the write, and the lambdas hold references to locals of this test,
        // so those locals must stay alive until both outcomes are in.
        postSettingsWithPendingMarker(
            store, {{mode, QStringLiteral("exclusive-low-latency")}, {previewMix, QStringLiteral("mix-live")}}, false,
            [&](bool written, const QString &) { first = written; }, [&](unsigned stage) { swap.before(stage); },
            [&](unsigned stage) { swap.after(stage); });
        if (secondAfterFirstOutcome)
            QTRY_VERIFY(first.has_value());
        // No stage hooks are passed, so nothing swaps the file during this write. If it is
        // refused, that comes from the first write's failure and not from a failure of its own.
        postSettingsWithPendingMarker(store, {{mode, QStringLiteral("second-mode")}, {bindings, QStringLiteral("[2]")}},
                                      false, [&](bool written, const QString &error) {
                                          second = written;
                                          secondError = error;
                                      });
        // QTRY_VERIFY keeps processing events while it polls, so outcomes delivered through the
        // event loop can arrive.
        QTRY_VERIFY(first.has_value() && second.has_value());
        QCOMPARE(*first, firstFailsAt == 0);
        QCOMPARE(*second, secondWritten);
        QCOMPARE(secondError, secondWritten ? QString() : kRoutingWriteFailedText);

        // What the file holds, and the image the same.
        const QString fileMode = secondWritten ? QStringLiteral("second-mode") : QStringLiteral("shared");
        const QString fileBindings = secondWritten ? QStringLiteral("[2]") : QStringLiteral("[]");
        QCOMPARE(reread(path, mode).toString(), fileMode);
        QCOMPARE(reread(path, bindings).toString(), fileBindings);
        // Only the first write carries this key, so its presence shows that write's fate alone,
        // even in the row where the second succeeds after a failed first.
        QCOMPARE(rereadContains(path, previewMix), firstFailsAt == 0);
        // A successful second write clears the marker in its own last stage, including one left by
        // an earlier failure. A refused one must leave it for the next start.
        QCOMPARE(rereadContains(path, kRoutingWritePendingKey), !secondWritten);
        // The in-memory image must be rolled back as well: a refused write that left "second-mode"
        // there could reach the file with a later sync.
        QCOMPARE(store.value(mode).toString(), fileMode);
        QCOMPARE(store.value(bindings).toString(), fileBindings);
        QCOMPARE(store.contains(previewMix), firstFailsAt == 0);
        QCOMPARE(store.contains(kRoutingWritePendingKey), !secondWritten);
    }

    void keptMarkerStaysUntilRemoved()
    {
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("Engine.conf"));
        SettingsStore store(path);
        QList<unsigned> seen;
        QString error;
        // With the keep-marker flag set, the write ends after stage 2 and still reports success;
        // clearing the marker becomes the caller's task.
        QVERIFY(writeSettingsWithPendingMarker(store, {{QStringLiteral("devices/audioMode"), QStringLiteral("shared")}}, true,
                                               error, [&](unsigned stage) { seen.append(stage); }));
        QCOMPARE(seen, (QList<unsigned>{1u, 2u}));
        QVERIFY(rereadContains(path, kRoutingWritePendingKey));
        QCOMPARE(reread(path, QStringLiteral("devices/audioMode")).toString(), QStringLiteral("shared"));
        // The removal changes the file only once it is synced, hence the sync and status check
        // before the file is read again.
        store.remove(kRoutingWritePendingKey);
        store.sync();
        QCOMPARE(store.status(), QSettings::NoError);
        QVERIFY(!rereadContains(path, kRoutingWritePendingKey));
    }

    // A key that only the organisation's file holds is no value of the user's file: rolled back, it
    // is removed there, not copied in; the store's fallback setting is as before.
    void fallbackValueIsNotCopiedIn()
    {
        QTemporaryDir directory;
        // This comes before either store below is opened, because neither is given an explicit
        // path.
        fixture::isolateSettingsIn(directory.path());
        {
            // A QSettings with an organisation but no application writes the organisation-wide
            // file, which application stores read as a fallback. Its destructor flushes the value
            // before the store opens.
            QSettings organisation(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"));
            organisation.setValue(QStringLiteral("devices/previewMixV1"), QStringLiteral("mix-from-organisation"));
        }
        SettingsStore store;
        QVERIFY(store.fallbacksEnabled());
        // Shows that the fallback value really is visible through the store; otherwise its absence
        // from the user's file at the end would prove nothing.
        QCOMPARE(store.value(QStringLiteral("devices/previewMixV1")).toString(), QStringLiteral("mix-from-organisation"));
        // An unrelated value is written so that the user's file exists on disk, as the swap has to
        // rename it.
        store.setValue(QStringLiteral("devices/audioMode"), QStringLiteral("shared"));
        store.sync();
        const QString path = store.fileName();
        FileSwap swap{path, 2};
        QString error;
        QVERIFY(!writeSettingsWithPendingMarker(
            store, {{QStringLiteral("devices/previewMixV1"), QStringLiteral("mix-live")}}, false, error,
            [&](unsigned stage) { swap.before(stage); }, [&](unsigned stage) { swap.after(stage); }));
        QVERIFY(store.fallbacksEnabled());
        // A QSettings opened by file name has no fallbacks, so this looks at the user's file alone
        // and the organisation's value cannot show through.
        QVERIFY(!rereadContains(path, QStringLiteral("devices/previewMixV1")));
        QVERIFY(rereadContains(path, kRoutingWritePendingKey));
    }

    // The Runtime's gate: a store that really fails makes every later routing write return the same
    // text without touching the file, even once the file is back.
    void runtimeWriteFailsOnceAndForAll()
    {
        QTemporaryDir root;
        fixture::RuntimeOverFakes world;
        Runtime &runtime = world.make(root.path());
        SettingsStore &settings = *world.fakes->settings;
        const QString path = settings.fileName();
        settings.sync();
        const QByteArray before = fileBytes(path);
        QVERIFY(!before.isEmpty());
        // The swap is done by hand because writeRoutingSettings takes no stage hooks. The
        // directory stays for the whole call, failure step included, so not even the marker gets
        // to the file set aside.
        QVERIFY(QFile::rename(path, path + QStringLiteral(".aside")));
        QVERIFY(QDir().mkdir(path));
        QString error;
        QVERIFY(!runtime.writeRoutingSettings({{QStringLiteral("devices/audioMode"), QStringLiteral("shared")}}, error));
        QCOMPARE(error, kRoutingWriteFailedText);
        QVERIFY(QDir().rmdir(path));
        QVERIFY(QFile::rename(path + QStringLiteral(".aside"), path));
        QVERIFY(!runtime.automaticStartAllowed());
        QCOMPARE(runtime.routingNotice(), kRoutingWriteFailedText);

        // Two rounds over both entry points show that a refusal does not reset the gate, although
        // the file is usable again by now.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Cleared before each call so that text left from the previous one cannot satisfy the
            // comparison.
            error.clear();
            QVERIFY(!runtime.writeRoutingSettings({{QStringLiteral("devices/previewMixV1"), QStringLiteral("mix-live")}}, error));
            QCOMPARE(error, kRoutingWriteFailedText);
            error.clear();
            QVERIFY(!runtime.persistRoutingSettings(QStringLiteral("workspace"), error));
            QCOMPARE(error, kRoutingWriteFailedText);
            QCOMPARE(fileBytes(path), before);
        }
    }

    // One save writes exactly the nine routing keys of the scene, under the marker; nothing else of the
    // store changes.
    void routingSaveWritesTheNineKeys()
    {
        QTemporaryDir root;
        fixture::RuntimeOverFakes world;
        const QJsonArray inputs{QJsonObject{{"sourceId", "source-mic"}, {"endpointId", "usb-mic"}, {"left", 0}, {"right", 0}}};
        const QJsonArray outputs{QJsonObject{{"id", "binding-main"}, {"mixId", "mix-live"}, {"endpointId", "speakers"},
                                             {"left", 0}, {"right", 1}}};
        const QJsonObject preview{{"endpointId", "headset"}, {"left", 0}, {"right", 1}};
        // Six of these seven keys belong to the nine a save writes. The application selections do
        // not, so they show that a save leaves other keys alone.
        Runtime &runtime = world.make(root.path(), [&](QSettings &stored) {
            stored.setValue("devices/inputBindingsV1", compact(inputs));
            stored.setValue("devices/bindingsV1", compact(outputs));
            stored.setValue("devices/previewOutputV1", compact(preview));
            stored.setValue("devices/audioMode", "exclusive-low-latency");
            stored.setValue("devices/previewMixV1", "mix-live");
            stored.setValue("devices/automaticMonitorEndpointV1", "headset");
            stored.setValue("devices/applicationSelectionsV1", "{}");
        });
        QVERIFY2(runtime.automaticStartAllowed(), qPrintable(runtime.routingNotice()));
        fixture::FakeSettingsStore &settings = *world.fakes->settings;
        settings.sync();
        QSettings reopened(settings.fileName(), QSettings::IniFormat);
        QVariantMap beforeSave;
        for (const QString &key : reopened.allKeys())
            beforeSave.insert(key, reopened.value(key));
        // Taken after the test's own sync, so the difference counts the save alone: one sync each
        // for setting the marker, writing the values and removing the marker.
        const int syncs = settings.syncCount;

        QString error;
        QVERIFY2(runtime.persistRoutingSettings(QStringLiteral("chat"), error), qPrintable(error));
        QCOMPARE(settings.syncCount, syncs + 3);
        const QVariantMap expected{{"devices/inputBindingsV1", compact(inputs)},
                                   {"devices/inputBindingsSceneV1", "chat"},
                                   {"panelScenes/inputBindingsV1/chat", compact(inputs)},
                                   {"devices/routingInitializedV1", "true"},
                                   {"devices/bindingsV1", compact(outputs)},
                                   {"devices/previewOutputV1", compact(preview)},
                                   {"devices/audioMode", "exclusive-low-latency"},
                                   {"devices/previewMixV1", "mix-live"},
                                   {"devices/automaticMonitorEndpointV1", "headset"}};
        QSettings after(settings.fileName(), QSettings::IniFormat);
        // A key in the file must either hold its expected value or be unchanged since the
        // snapshot. A new, unexpected key reads as empty in the snapshot, so it fails here unless
        // its own value is empty; the size check below catches that case.
        for (const QString &key : after.allKeys()) {
            const QString value = after.value(key).toString();
            if (expected.contains(key))
                QVERIFY2(value == expected.value(key).toString(), qPrintable(key + QStringLiteral(": ") + value));
            else
                QVERIFY2(beforeSave.value(key).toString() == value, qPrintable(key));
        }
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QVERIFY2(after.contains(it.key()), qPrintable(it.key()));
        QVERIFY(!after.contains(kRoutingWritePendingKey));
        // The file must hold exactly the union of old and expected keys, so a lost key shows too.
        // If it held only the seven seeded keys before, six of them among the nine, the count
        // would be 7 + 9 - 6 = 10.
        QCOMPARE(after.allKeys().size(), (QSet<QString>(beforeSave.keyBegin(), beforeSave.keyEnd())
                                          + QSet<QString>(expected.keyBegin(), expected.keyEnd())).size());
    }

    // Before routing is set up a save writes nothing; while the bindings are unusable it is refused.
    void routingSaveSkippedOrRefused()
    {
        QTemporaryDir root;
        fixture::RuntimeOverFakes world;
        Runtime &fresh = world.make(root.path());
        QVERIFY(!fresh.routingConfigured());
        int syncs = world.fakes->settings->syncCount;
        QString error;
        // Skipping counts as success: the call returns true with no error text, and the unchanged
        // sync count shows that the store was not synced.
        QVERIFY(fresh.persistRoutingSettings(QStringLiteral("workspace"), error));
        QVERIFY(error.isEmpty());
        QCOMPARE(world.fakes->settings->syncCount, syncs);

        const QString notice = QStringLiteral("保存的设备初始化标记无效，已保留原配置");
        // The marker is case-sensitive: a save stores "true", while "True" makes the stored
        // routing unusable.
        Runtime &refused = world.make(root.path(), [](QSettings &stored) { stored.setValue("devices/routingInitializedV1", "True"); });
        QCOMPARE(refused.routingNotice(), notice);
        // Counted anew after the second make, so syncs done during that start are not blamed on
        // the save.
        syncs = world.fakes->settings->syncCount;
        QVERIFY(!refused.persistRoutingSettings(QStringLiteral("workspace"), error));
        // The refusal carries the notice explaining the unusable bindings, not the general
        // write-failure text, since no write was tried.
        QCOMPARE(error, notice);
        QCOMPARE(world.fakes->settings->syncCount, syncs);
    }
};

} // namespace test_routing_settings_write

// The guiless main creates a QCoreApplication, which provides the event loop the posted writes are
// waited on with, and needs no display.
QTEST_GUILESS_MAIN(test_routing_settings_write::TestRoutingSettingsWrite)
#include "test_routing_settings_write.moc"
