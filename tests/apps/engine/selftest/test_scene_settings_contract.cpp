// The scene settings contract on real runtimes in this process: it passes on the engine's own code
// with one runtime at a time and no device of the machine touched, and a store seeded beforehand is identical key for key afterwards,
// after a pass as after a failure; the faults it must catch, planted by wrappers in the call table
// that run the engine's code and then break the rule; and without the isolated root it fails first,
// writing nothing.

#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/selftest/contracts/scene_settings_contract.h"
#include "contract_fixture.h"
#include "contract_output.h"

#include <QFile>
#include <QJsonArray>
#include <QSettings>
#include <QTest>

#include <functional>
#include <map>

namespace test_scene_settings_contract {

namespace {

using namespace zolv::engine;
using namespace zolv::engine::contracts;
using namespace zolv::engine::contracts::testing;
using zolv::engine::selftest::testing::capturedOutput;

// Keys another phase of a self-test run left in the store.
const std::map<QString, QVariant> kSeed{
    {QStringLiteral("safety/userEmergency"), false},
    {QStringLiteral("safety/userMicMuted"), true},
    {QStringLiteral("panelScenes/v4/radio"), QStringLiteral("{\"schema\":4}")},
    {QStringLiteral("zolvFixture/kept"), 17}};

// Clearing first leaves exactly the four seeded keys in the store, which sameStore's size check
// counts on, and the sync puts them in the file before the contract runs.
void seedStore()
{
    QSettings store(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
    store.clear();
    for (const auto &[key, value] : kSeed)
        store.setValue(key, value);
    store.sync();
}

// Reads through a QSettings object of its own and syncs it first, so that what the contract wrote
// through other objects is seen rather than a remembered state.
std::map<QString, QVariant> storeKeys()
{
    QSettings store(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
    store.sync();
    std::map<QString, QVariant> keys;
    for (const QString &key : store.allKeys())
        keys.emplace(key, store.value(key));
    return keys;
}

// The sizes are compared first, so an extra key fails; with equal sizes, finding each seeded key
// then proves that the two sets of keys are the same. Values are compared as text because an INI
// file stores text: the seeded 17 comes back as the string "17" and true as "true", so their types
// may differ though nothing was changed.
bool sameStore(const std::map<QString, QVariant> &actual)
{
    if (actual.size() != kSeed.size())
        return false;
    for (const auto &[key, value] : kSeed) {
        const auto found = actual.find(key);
        if (found == actual.end() || found->second.toString() != value.toString())
            return false;
    }
    return true;
}

} // namespace

class TestSceneSettingsContract : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before the other slots and skips them if it fails. That matters because
    // seedStore clears whatever store the default format and path lead to, so the isolated root
    // must be in place by then.
    void initTestCase() { QVERIFY(installIsolatedRootOnce()); }

    void passesAndPutsTheStoreBack()
    {
        // Constructed before the contract runs and read only after it, so its count covers the
        // whole run.
        const UntouchedMachine machine;
        seedStore();
        int live = 0;
        int most = 0;
        bool passed = false;
        const QByteArray output = capturedOutput([&] { passed = runSceneSettingsContract(countedCalls(live, most)); });
        QVERIFY2(passed, output.constData());
        QCOMPARE(failedLine(output, "scene settings"), 0);
        // A peak of 1 shows both that a runtime was made and that no two lived at once; the zero
        // after it shows that each one made was destroyed.
        QCOMPARE(most, 1);
        QCOMPARE(live, 0);
        QVERIFY(sameStore(storeKeys()));
        QCOMPARE(machine.calls(), 0);
    }

    // Each row holds a function that replaces one entry of the call table, the source line at
    // which the contract must then fail, and the text it must print before failing, empty when
    // none is expected. The line is looked up by the text of the check, so moving the check within
    // its file does not break the row, but rewording it does.
    void plantedFaults_data()
    {
        QTest::addColumn<ContractPlant>("plant");
        QTest::addColumn<int>("line");
        QTest::addColumn<QByteArray>("diagnostic");

        // Each plant captures this table by value. Its wrapper can thus call the engine's
        // function; calling through `calls` would reach the wrapper itself and never end. The
        // copies also outlive this function, which returns before the plants are used.
        const ContractCalls engine = ContractCalls::engineOwn();
        QTest::newRow("store drops the mono-fix marker write")
            << ContractPlant([engine](ContractCalls &calls) {
                   calls.loadInputBindings = [engine](Runtime &runtime, const QString &scene, const QJsonObject &document,
                                                      RestoredInputs &loaded, QString &error, bool preferGlobal) {
                       const bool read = engine.loadInputBindings(runtime, scene, document, loaded, error, preferGlobal);
                       // Removed after the engine's load, whose result is returned unchanged: the
                       // call still reports success, and only a later look at the marker can show
                       // the loss.
                       ContractAccess::settings(runtime).remove(QStringLiteral("routing/micMonoV39/") + scene);
                       return read;
                   };
               })
            << sourceLineOf("scene_settings_contract.cpp", "if (!check(loadedRight(run, false) == 1))") << QByteArray();
        QTest::newRow("an invalid saved scene is taken")
            << ContractPlant([engine](ContractCalls &calls) {
                   calls.dispatch = [engine](Runtime &runtime, const QString &op, const QJsonObject &args) {
                       QJsonObject reply = engine.dispatch(runtime, op, args);
                       // Only the reply is altered, and only for requests whose name is "gaming":
                       // the engine has already handled the request, and insert replaces the "ok"
                       // it gave.
                       if (args.value(QStringLiteral("name")) == QJsonValue(QStringLiteral("gaming")))
                           reply.insert(QStringLiteral("ok"), true);
                       return reply;
                   };
               })
            << sourceLineOf("scene_settings_contract.cpp", "if (!check(!run.scene(QStringLiteral(\"gaming\"))")
            << QByteArray();
        QTest::newRow("the graph application drops the added send")
            << ContractPlant([engine](ContractCalls &calls) {
                   calls.applySessionGraph = [engine](Runtime &runtime, const QJsonObject &document, QString &error) {
                       // The document is const, so a copy is edited. The last send goes only if
                       // its id is "workspace-send"; other sends pass through as they are. The
                       // emptiness test must come first, as last() needs an element. The engine
                       // then applies the shortened graph and its own result is returned.
                       QJsonObject edited = document;
                       QJsonArray sends = edited.value(QStringLiteral("sends")).toArray();
                       if (!sends.isEmpty()
                           && sends.last().toObject().value(QStringLiteral("id")) == QJsonValue(QStringLiteral("workspace-send")))
                           sends.removeLast();
                       edited.insert(QStringLiteral("sends"), sends);
                       return engine.applySessionGraph(runtime, edited, error);
                   };
               })
            << sourceLineOf("scene_workspace_steps.cpp", "return check(false);") << QByteArray("workspace sends: [{");
    }

    void plantedFaults()
    {
        QFETCH(ContractPlant, plant);
        QFETCH(int, line);
        QFETCH(QByteArray, diagnostic);
        // A line of 0 has to be ruled out here, since failedLine gives 0 for a run that passes and
        // the comparison below could then hold for the wrong reason.
        QVERIFY(line > 0);
        seedStore();
        int live = 0;
        int most = 0;
        ContractCalls calls = countedCalls(live, most);
        // Applied on top of the counted table: the plants replace loadInputBindings, dispatch or
        // applySessionGraph and leave the other entries, so the count of live runtimes checked
        // below still works.
        plant(calls);
        bool passed = true;
        const QByteArray output = capturedOutput([&] { passed = runSceneSettingsContract(calls); });
        QVERIFY(!passed);
        QCOMPARE(failedLine(output, "scene settings"), line);
        // One failure line only: the contract must stop at its first failed check and not report
        // others that follow from it.
        QCOMPARE(output.count("contract failed at line"), 1);
        if (!diagnostic.isEmpty()) {
            // The sends, as they stand without the added one, then at once the failure line.
            const qsizetype sends = output.indexOf(diagnostic);
            QVERIFY2(sends >= 0, output.constData());
            const qsizetype end = output.indexOf('\n', sends);
            QVERIFY(output.mid(end + 1).startsWith("scene settings contract failed at line"));
            // A send that was there before must be in the printed list, so an empty or unrelated
            // list cannot pass for the one that lacks the added send.
            QVERIFY(output.mid(sends, end - sends).contains("\"id\":\"send-mic-monitor\""));
            QVERIFY(!output.contains("\"id\":\"workspace-send\""));
        }
        QCOMPARE(live, 0);
        QVERIFY(sameStore(storeKeys()));
    }

    void refusesWithoutTheIsolatedStoreWritingNothing()
    {
        seedStore();
        // The path is taken while the INI format is still the default; after the switch below the
        // same constructor would name the native store instead.
        const QString file =
            QSettings(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine")).fileName();
        QFile before(file);
        QVERIFY(before.open(QIODevice::ReadOnly));
        const QByteArray bytes = before.readAll();
        before.close();
        int live = 0;
        int most = 0;
        // Only the default format changes, which is enough to make the isolation check fail. It is
        // set back right after the run and before the first QVERIFY, because a failed QVERIFY
        // returns from the slot and would leave the native format to whatever runs next.
        QSettings::setDefaultFormat(QSettings::NativeFormat);
        bool passed = true;
        const QByteArray output = capturedOutput([&] { passed = runSceneSettingsContract(countedCalls(live, most)); });
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QVERIFY(!passed);
        // The whole output is compared, so the refusal must be the first and only thing printed.
        QCOMPARE(output, QByteArray("scene settings contract failed at line ")
                             + QByteArray::number(sourceLineOf("scene_settings_contract.cpp", "if (!check(isolatedStorageInstalled()))"))
                             + '\n');
        // A peak of 0 means that the refusal came before any runtime was made.
        QCOMPARE(most, 0);
        QFile after(file);
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), bytes);
    }
};

} // namespace test_scene_settings_contract

// Runs the slots under a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(test_scene_settings_contract::TestSceneSettingsContract)
#include "test_scene_settings_contract.moc"
