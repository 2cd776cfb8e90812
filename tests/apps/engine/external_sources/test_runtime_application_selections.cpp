// The Runtime's own external sources behind its dispatcher: an application selection is written to
// the settings store, a failed write keeps it in memory with the notice, and the state shows the
// selected program offline beside the inline sources' statuses.

#include "apps/engine/external_sources/external_source_listing.h"
#include "apps/engine/runtime/runtime.h"
#include "fixtures/engine_seam_fakes.h"
#include "fixtures/isolated_settings.h"
#include "player_session.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace test_runtime_application_selections {

using namespace zolv::engine;

namespace {

const QString kPlayerSource = QStringLiteral("source-player");
const QString kSelectionsKey = QStringLiteral("devices/applicationSelectionsV1");
const QString kKeptInMemory = QStringLiteral("应用选择保存失败，当前选择保留在内存中");

// An installed program, as the engine names it.
QString installedProgram()
{
    return QFileInfo(QStringLiteral("/bin/sleep")).canonicalFilePath().toLower();
}

} // namespace

class TestRuntimeApplicationSelections : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_settings;

    // A Runtime over the seam fakes that binds its own external sources.
    std::unique_ptr<Runtime> makeRuntime(fixture::SeamFakes &fakes)
    {
        RuntimeSeams seams = fakes.take();
        seams.externalSources.reset();
        auto runtime = std::make_unique<Runtime>(nullptr, true, std::move(seams));
        runtime->setQuitHandler([](int) {});
        return runtime;
    }

private slots:
    void initTestCase() { fixture::isolateSettingsIn(m_settings.path()); }

    void savesOrKeepsTheSelection_data()
    {
        QTest::addColumn<bool>("writeFails");
        QTest::newRow("saved") << false;
        QTest::newRow("the settings write fails") << true;
    }

    void savesOrKeepsTheSelection()
    {
        QFETCH(bool, writeFails);
        QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine")).clear();
        fixture::SeamFakes fakes;
        std::unique_ptr<Runtime> runtime = makeRuntime(fakes);
        QString error;
        QVERIFY2(runtime->applySessionGraph(fixture::playerSession({{kPlayerSource, installedProgram()}}), error),
                 qPrintable(error));
        if (writeFails)
            fakes.settings->injectedStatus = QSettings::AccessError;

        const QJsonObject reply = runtime->dispatchControlCommand(
            QStringLiteral("sourceSelect"), QJsonObject{{"sourceId", kPlayerSource}, {"pid", 0}}, false);
        QVERIFY2(reply.value("ok").toBool(), qPrintable(QJsonDocument(reply).toJson()));
        QCOMPARE(runtime->applicationSelections().value(kPlayerSource).toString(), installedProgram());
        QCOMPARE(runtime->errorText(), writeFails ? kKeptInMemory : QString());
        const QJsonObject state = runtime->buildStateSnapshot();
        const QJsonObject offline = state.value("sessionMeters").toObject().value("sources").toObject()
                                        .value(kPlayerSource).toObject().value("status").toObject();
        QCOMPARE(offline.value("captureState").toString(), QStringLiteral("offline"));
        QCOMPARE(offline.value("selected"), QJsonValue(true));
        for (const char *inlineSource : {"external", "system"})
            QCOMPARE(state.value(inlineSource).toObject().value("selected"), QJsonValue(false));
        QVERIFY(state.value("externalSources").isObject());
        runtime.reset();

        const QString stored = QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"),
                                         QStringLiteral("Engine"))
                                   .value(kSelectionsKey)
                                   .toString();
        if (writeFails)
            return;
        QCOMPARE(QJsonDocument::fromJson(stored.toUtf8()).object(),
                 (QJsonObject{{kPlayerSource, installedProgram()}}));
    }

    // A selection names a running process by its image path: this test's own process for a source of
    // its identity; process 4, a kernel thread without any image, is refused and nothing is kept. A
    // source of the same identity under a new id takes the selection over; a commit of a document
    // without it drops it.
    void theSelectionFollowsTheIdentity()
    {
        QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine")).clear();
        fixture::SeamFakes fakes;
        std::unique_ptr<Runtime> runtime = makeRuntime(fakes);
        const QString own = normalizedProcessPathForPid(std::uint32_t(QCoreApplication::applicationPid()));
        QVERIFY(!own.isEmpty());
        QVERIFY(normalizedProcessPathForPid(4).isNull());
        QString error;
        QVERIFY2(runtime->applySessionGraph(fixture::playerSession({{kPlayerSource, own}}), error), qPrintable(error));

        const auto select = [&](qint64 pid) {
            return runtime->dispatchControlCommand(QStringLiteral("sourceSelect"),
                                                   QJsonObject{{"sourceId", kPlayerSource}, {"pid", pid}}, false);
        };
        const QJsonObject refused = select(4);
        QCOMPARE(refused.value("ok"), QJsonValue(false));
        QCOMPARE(refused.value("error").toString(), QStringLiteral("应用身份与当前进程不符；未保存选择"));
        QVERIFY(runtime->applicationSelections().isEmpty());
        QVERIFY(select(QCoreApplication::applicationPid()).value("ok").toBool());
        QCOMPARE(runtime->applicationSelections(), (QJsonObject{{kPlayerSource, own}}));

        QVERIFY2(runtime->applySessionGraph(fixture::playerSession({{QStringLiteral("source-renamed"), own}}), error),
                 qPrintable(error));
        QCOMPARE(runtime->applicationSelections(), (QJsonObject{{QStringLiteral("source-renamed"), own}}));
        const QJsonObject commit{{"schemaVersion", 5}, {"document", zolv::session::defaultSessionDocument()}};
        QVERIFY(runtime->dispatchControlCommand(QStringLiteral("sessionCommit"), commit, false).value("ok").toBool());
        QVERIFY(runtime->applicationSelections().isEmpty());
    }
};

} // namespace test_runtime_application_selections

QTEST_GUILESS_MAIN(test_runtime_application_selections::TestRuntimeApplicationSelections)
#include "test_runtime_application_selections.moc"
