// The one-time start-up step that empties every channel's effect chain in the stored scenes: which
// scenes it rewrites and backs up, that a failure writes nothing (not even the completion marker),
// that the active scene is taken from memory, and that a completed migration never runs again.

#include "apps/engine/scenes/compact_json_text.h"
#include "apps/engine/scenes/empty_input_chain_migration.h"
#include "apps/engine/seams/settings_store.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/workspace_template.h"
#include "fixtures/isolated_settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace test_empty_input_chain_migration {

using namespace zolv::engine;

namespace {

// Once this is stored as true, a run returns success without calling the writer.
const QString kMarker = QStringLiteral("effects/emptyInputChainsV1/complete");

// All gains are 0, yet the chain that holds this entry is not empty, and that is what decides
// whether a scene is rewritten. Each band array has eight values, so a change to one must keep
// that length.
QJsonObject flatEqualizer(const QString &id)
{
    const QJsonArray zeros{0, 0, 0, 0, 0, 0, 0, 0};
    const QJsonObject parameters{{"enabled", true},
                                 {"eqBandEnabled", QJsonArray{true, true, true, true, true, true, true, true}},
                                 {"eqType", zeros},
                                 {"eqHz", QJsonArray{75, 140, 300, 800, 1800, 3200, 6500, 12000}},
                                 {"eqDb", zeros},
                                 {"eqQ", QJsonArray{0.7, 0.7, 1, 1, 0.9, 0.8, 1.4, 0.7}},
                                 {"eqSlope", QJsonArray{12, 12, 12, 12, 12, 12, 12, 12}}};
    return QJsonObject{{"id", id}, {"type", "free.equalizer8"}, {"enabled", true}, {"parameters", parameters}};
}

// The template is normalised first, so documents built from it can be compared as whole objects
// with what the migration stores, without differences that come from normalisation alone.
QJsonObject workspaceDocument()
{
    QJsonObject document;
    QString error;
    zolv::session::normalizeSessionDocument(document, zolv::session::buildWorkspaceTemplate(), error);
    return document;
}

// The document with the given effects on its first channel (the others as they are).
QJsonObject withFirstChannelEffects(QJsonObject document, const QJsonArray &effects)
{
    // The JSON getters return copies, so the edit has to be written back at both levels: the
    // channel into the array, then the array into the document. An empty effects argument leaves
    // the key present with an empty array.
    QJsonArray channels = document.value("channels").toArray();
    QJsonObject first = channels.at(0).toObject();
    first.insert("effects", effects);
    channels.replace(0, first);
    document.insert("channels", channels);
    return document;
}

// A channel without an effects key counts as empty, and so does a document without channels. The
// result alone therefore does not show that the rest of a scene survived.
bool allChainsEmpty(const QJsonObject &document)
{
    for (const QJsonValue &channel : document.value("channels").toArray())
        if (!channel.toObject().value("effects").toArray().isEmpty())
            return false;
    return true;
}

// Text that is not a JSON object comes back as an empty object, with no error.
QJsonObject parsed(const QVariant &text)
{
    return QJsonDocument::fromJson(text.toString().toUtf8()).object();
}

// Holds everything one migration call works on. The same object can run twice, which is how the
// check for a completed migration is made.
struct Migration
{
    QTemporaryDir directory;
    // Created in the constructor body, after the settings have been isolated. As it is declared
    // after the directory, it is also destroyed first, before the folder is removed.
    std::unique_ptr<SettingsStore> settings;
    // The active scene as memory holds it. A successful run empties its chains in place.
    QJsonObject document = workspaceDocument();
    QString active = QStringLiteral("workspace");
    // Counts calls of the writer, refused ones included, because it is raised before the refusal
    // is looked at.
    int writes = 0;
    // When not empty, the writer stores nothing and returns this text as its error.
    QString writeRefusal;

    Migration()
    {
        fixture::isolateSettingsIn(directory.path());
        settings = std::make_unique<SettingsStore>(directory.filePath("engine.ini"));
    }

    bool run(QString &error)
    {
        // The writer receives a whole batch. A count of one after a successful run therefore means
        // that scenes, backups and marker were all handed over together.
        return migrateEmptyInputEffectChains(*settings, active, document,
                                             [this](const SettingsBatch &batch, QString &writeError) {
                                                 ++writes;
                                                 if (!writeRefusal.isEmpty()) {
                                                     writeError = writeRefusal;
                                                     return false;
                                                 }
                                                 for (auto it = batch.begin(); it != batch.end(); ++it)
                                                     settings->setValue(it.key(), it.value());
                                                 return true;
                                             },
                                             error);
    }

    QStringList keys() const { return settings->allKeys(); }
};

} // namespace

class TestEmptyInputChainMigration : public QObject
{
    Q_OBJECT

private slots:
    void nothingStoredWritesOnlyTheMarker()
    {
        Migration migration;
        QString error;
        QVERIFY2(migration.run(error), qPrintable(error));
        // The exact key list matters: an active scene without chains must cause neither a backup
        // nor a stored scene of its own.
        QCOMPARE(migration.keys(), QStringList{kMarker});
        QCOMPARE(migration.settings->value(kMarker).toBool(), true);
    }

    void changedScenesAreBackedUpAndRewritten()
    {
        Migration migration;
        const QJsonObject base = workspaceDocument();
        const QJsonObject twoEffects = withFirstChannelEffects(base, {flatEqualizer("eq-a"), flatEqualizer("eq-b")});
        // Makes sure that the second channel starts without a chain, because the expected result
        // further down empties only the first.
        QVERIFY(!twoEffects.value("channels").toArray().at(1).toObject().contains("effects")
                || twoEffects.value("channels").toArray().at(1).toObject().value("effects").toArray().isEmpty());
        const QString chatText = compactJsonText(twoEffects);
        // This scene has no effects, so it must be neither backed up nor rewritten.
        const QString singingText = compactJsonText(base);
        migration.settings->setValue("panelScenes/v5/chat", chatText);
        migration.settings->setValue("panelScenes/v5/singing", singingText);
        // The active scene: what memory holds is emptied, not what is stored.
        migration.settings->setValue("panelScenes/v5/workspace", compactJsonText(base));
        // Stored and in-memory versions differ on purpose. The stored text has no chain, so a
        // migration that looked only there would leave this scene alone.
        migration.document = withFirstChannelEffects(base, {flatEqualizer("eq-memory")});
        QString error;
        QVERIFY2(migration.run(error), qPrintable(error));
        QCOMPARE(migration.writes, 1);
        SettingsStore &store = *migration.settings;
        QCOMPARE(store.value("effects/emptyInputChainsV1/backups/chat").toString(), chatText);
        QVERIFY(!store.contains("effects/emptyInputChainsV1/backups/singing"));
        QCOMPARE(store.value("panelScenes/v5/singing").toString(), singingText);
        const QJsonObject chat = parsed(store.value("panelScenes/v5/chat"));
        QVERIFY(allChainsEmpty(chat));
        // Compares the whole document, so losing or changing anything besides the first channel's
        // effects fails here.
        QCOMPARE(chat, withFirstChannelEffects(twoEffects, QJsonArray()));
        // The backup is the stored text that gets replaced, not the in-memory document, so
        // eq-memory does not appear in it.
        QCOMPARE(store.value("effects/emptyInputChainsV1/backups/workspace").toString(), compactJsonText(base));
        QVERIFY(allChainsEmpty(parsed(store.value("panelScenes/v5/workspace"))));
        QVERIFY(allChainsEmpty(migration.document));
        QVERIFY(store.value(kMarker).toBool());

        // Complete: a scene stored later with a chain is never emptied.
        store.setValue("panelScenes/v5/chat", chatText);
        // The second run reports success but never reaches the writer: the count stays at 1 and
        // the chain just stored is kept.
        QVERIFY(migration.run(error));
        QCOMPARE(migration.writes, 1);
        QCOMPARE(store.value("panelScenes/v5/chat").toString(), chatText);
    }

    void failuresWriteNothing_data()
    {
        QTest::addColumn<QString>("backup");  // empty: none stored
        QTest::addColumn<QString>("other");   // a further scene's stored text
        QTest::addColumn<QString>("writeRefusal");
        QTest::addColumn<QString>("error");   // empty: the migration completes
        const QString chat = compactJsonText(withFirstChannelEffects(workspaceDocument(), {flatEqualizer("eq-a")}));
        // A backup that already equals the scene's text is no conflict, so this row completes.
        QTest::newRow("equal backup") << chat << "" << "" << "";
        // An existing backup with other content is never overwritten; the run refuses instead.
        QTest::newRow("different backup") << QStringLiteral("{}") << "" << "" << QStringLiteral("已有不同的输入效果链备份");
        // The broken text belongs to another scene, while chat itself is readable. One bad scene
        // must stop the whole run. The asterisk accepts any message that is not empty.
        QTest::newRow("unreadable scene") << "" << QStringLiteral("{") << "" << QStringLiteral("*");
        QTest::newRow("write refused") << "" << "" << QStringLiteral("写入被拒绝") << QStringLiteral("写入被拒绝");
    }

    void failuresWriteNothing()
    {
        QFETCH(QString, backup);
        QFETCH(QString, other);
        QFETCH(QString, writeRefusal);
        QFETCH(QString, error);
        Migration migration;
        const QString chat = compactJsonText(withFirstChannelEffects(workspaceDocument(), {flatEqualizer("eq-a")}));
        migration.settings->setValue("panelScenes/v5/chat", chat);
        if (!backup.isEmpty())
            migration.settings->setValue("effects/emptyInputChainsV1/backups/chat", backup);
        if (!other.isEmpty())
            migration.settings->setValue("panelScenes/v5/gaming", other);
        migration.writeRefusal = writeRefusal;
        // Keeps its value even if the migration edits the original, since QJsonObject copies on
        // write.
        const QJsonObject documentBefore = migration.document;
        QString refusal;
        const bool done = migration.run(refusal);
        QCOMPARE(done, error.isEmpty());
        if (done) {
            QVERIFY(migration.settings->value(kMarker).toBool());
            QCOMPARE(migration.settings->value("effects/emptyInputChainsV1/backups/chat").toString(), chat);
            return;
        }
        if (error != QLatin1String("*"))
            QCOMPARE(refusal, error);
        QVERIFY(!refusal.isEmpty());
        QVERIFY(!migration.settings->contains(kMarker));
        QCOMPARE(migration.settings->value("panelScenes/v5/chat").toString(), chat);
        // With no backup stored, value() yields an empty string, which equals the empty backup
        // column. One comparison thus covers both a backup left unchanged and one that was not
        // created.
        QCOMPARE(migration.settings->value("effects/emptyInputChainsV1/backups/chat").toString(), backup);
        QCOMPARE(migration.document, documentBefore);
        // The backup and scene checks refuse before the writer is called, giving 0. Only the
        // refused write gets as far as one call.
        QCOMPARE(migration.writes, writeRefusal.isEmpty() ? 0 : 1);
    }
};

} // namespace test_empty_input_chain_migration

QTEST_GUILESS_MAIN(test_empty_input_chain_migration::TestEmptyInputChainMigration)
#include "test_empty_input_chain_migration.moc"
