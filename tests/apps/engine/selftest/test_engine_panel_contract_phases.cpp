// The engine panel contract on real runtimes in this process: its reply reader over the ways bytes
// arrive; the phases passing on the engine's own code with one runtime at a time and the
// sub-contracts in their fixed order; the faults it must catch, planted by wrappers in the call
// table that run the engine's code and then break the rule; a failing sub-contract or precondition
// ending it, the precondition before any runtime exists or the store is touched.

#include "apps/engine/plugin_control/jobs/plugin_job_rules.h"
#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/selftest/contracts/panel/reply_reader.h"
#include "apps/engine/selftest/contracts/panel/panel_contract.h"
#include "apps/engine/selftest/contracts/panel/panel_helpers.h"
#include "apps/engine/selftest/contracts/panel/panel_socket_client.h"
#include "apps/engine/selftest/contracts/panel/voice_panel_contract.h"
#include "contract_fixture.h"
#include "contract_output.h"

#include <QFile>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>

namespace test_engine_panel_contract_phases {

namespace {

using namespace zolv::engine;
using namespace zolv::engine::contracts;
using namespace zolv::engine::contracts::testing;
using zolv::engine::selftest::testing::capturedOutput;

using Chunks = QList<QByteArray>;
using Acks = QList<bool>;

// Each call builds a new handle on the user-scope store of the process. The format is whatever
// QSettings' default is at that moment, so the file behind it changes when a test switches the
// default format, as preconditionsComeFirst does.
QSettings openStore()
{
    // QSettings cannot be copied or moved; returning the unnamed temporary directly constructs it
    // in the caller, which a named local would not allow.
    return QSettings(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
}

// The panel contract's calls over counted runtimes, its sub-contracts stand-ins that note their
// letter in `ran` and pass unless their letter is `failing`.
PanelContractCalls standInCalls(int &live, int &most, QString &ran, QChar failing = QChar())
{
    // Starting from the engine's own table leaves the effect telemetry, the state snapshot and
    // every other entry not replaced below running real code, so the phases themselves are what is
    // tested.
    PanelContractCalls calls = PanelContractCalls::engineOwn();
    // The table keeps references to `live`, `most` and `ran`, so the caller's variables must
    // outlive it and each copy of it.
    calls.engine = countedCalls(live, most);
    // The letter is noted before the verdict, so a failing sub-contract still shows in `ran`: with
    // `failing` 'R' the run leaves "TR". The default QChar() is the null character, which equals
    // none of the letters, so then all of them pass. The inner lambda copies `letter`, because the
    // outer call has returned by the time it runs.
    const auto standIn = [&ran, failing](char letter) {
        return [&ran, failing, letter] {
            ran += QLatin1Char(letter);
            return QChar(QLatin1Char(letter)) != failing;
        };
    };
    // The letters are how the tests read the order: a full run must append them as "TRQNBVSCPWL",
    // whatever order these assignments stand in.
    calls.tuningSelfTest = standIn('T');
    calls.routingSafety = standIn('R');
    calls.rateConversion = standIn('Q');
    calls.nativeAudioOwnership = standIn('N');
    calls.sourceBacklog = standIn('B');
    calls.voicePanel = standIn('V');
    calls.sceneSettings = standIn('S');
    calls.stateBroadcast = standIn('C');
    calls.bindingsPreview = standIn('P');
    calls.soundEffectSlotWiring = standIn('W');
    calls.soundEffectSlotPlayback = standIn('L');
    // The sound-effect and control socket scenarios have tests of their own; here they are left out.
    calls.soundEffectPlayback = nullptr;
    calls.controlSocketAdmission = nullptr;
    return calls;
}

// A fault planted in the panel contract's calls.
using PanelPlant = std::function<void(PanelContractCalls &calls)>;

// The effect telemetry as a wrapper keeps it: the last `key` an effect reported stays in its
// member until the next one is ready (a curve kept after the edit that made it stale).
PanelPlant keptCurve(const char *key)
{
    // The plant is applied to a finished table, since it wraps the entry it finds there.
    return [key](PanelContractCalls &calls) {
        // The memory is made when the plant is applied, so one planting does not inherit another's
        // curves. It is held by shared pointer because copying a std::function copies its
        // captures, and all copies must see the same kept values.
        auto kept = std::make_shared<QJsonObject>();
        // The capture takes the present entry before the assignment replaces it; calling through
        // `calls` inside the lambda instead would make the wrapper call itself.
        calls.effectTelemetry = [engine = calls.effectTelemetry, kept, key](Runtime &runtime) {
            QJsonObject telemetry = engine(runtime);
            // keys() returns a list of its own, so writing members back into `telemetry` does not
            // disturb the loop.
            for (const QString &id : telemetry.keys()) {
                // value() hands out a copy, so a change to `member` reaches the telemetry only
                // through the insert at the end of the loop.
                QJsonObject member = telemetry.value(id).toObject();
                // For example, an effect that reports a response R1 has it stored under its id;
                // when the next call reports no response for that id, R1 is put back, so the
                // contract never sees the gap it checks for. An effect that has not reported the
                // key yet is left as it is.
                if (member.contains(QLatin1String(key)))
                    kept->insert(id, member.value(QLatin1String(key)));
                else if (kept->contains(id))
                    member.insert(QLatin1String(key), kept->value(id));
                telemetry.insert(id, member);
            }
            return telemetry;
        };
    };
}

// The state's "liveOutputStatus" as a wrapper rewrites it, from the runtime it describes.
PanelPlant liveStatusFrom(std::function<void(Runtime &runtime, QJsonObject &status)> rewrite)
{
    // `rewrite` gets the runtime along with the status, so a plant can decide from the runtime's
    // real state when to falsify the reply. The runtime's own state stays unchanged unless
    // `rewrite` changes it.
    return [rewrite](PanelContractCalls &calls) {
        calls.stateSnapshot = [engine = calls.stateSnapshot, rewrite](Runtime &runtime) {
            QJsonObject state = engine(runtime);
            // toObject() gives a detached copy, and an empty object when the state has no such
            // member, so the rewritten status has to be inserted again below.
            QJsonObject status = state.value(QStringLiteral("liveOutputStatus")).toObject();
            rewrite(runtime, status);
            state.insert(QStringLiteral("liveOutputStatus"), status);
            return state;
        };
    };
}

// Finds the expected failure line by text, so edits that merely move a check in the contract's
// source do not break the tests. The snippet must stand on exactly one line of that file;
// otherwise the result is 0, which the tests reject with QVERIFY(line > 0).
int panelLine(const char *file, const char *snippet)
{
    // The joined path is a temporary that lives until the end of the full expression, long enough
    // for the call that reads its characters.
    return sourceLineOf((QByteArray("panel/") + file).constData(), snippet);
}

} // namespace

} // namespace test_engine_panel_contract_phases

// The macro specialises a Qt template from the global namespace, which is why the test namespace
// is closed here and opened again below. It lets a PanelPlant be a column of a test's data table.
Q_DECLARE_METATYPE(test_engine_panel_contract_phases::PanelPlant)

namespace test_engine_panel_contract_phases {

// Qt Test runs each private slot as a test, and a slot ending in _data fills the rows for the slot
// it is named after. The tests share one process and one settings store on disk, so a test that
// depends on the store's contents clears and writes it first instead of relying on what an earlier
// one left. Tests of a failure compare the whole captured output with the line number of the check
// that must fail.
class TestEnginePanelContractPhases : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // This comes before anything that opens the store or makes a runtime, so that both land
        // below the temporary root. If it fails, Qt Test runs none of the other tests.
        QVERIFY(installIsolatedRootOnce());
        // Qt Multimedia's backend warns once per process when no sound server answers; the isolated
        // engine checks input endpoints against its lists, so that line is said here, not inside a
        // contract's captured output.
        QMediaDevices::audioInputs();
        // The hosted plug-in copies run their workers from the build.
        overridePluginWorkerPath(QStringLiteral(ZOLV_PLUGIN_WORKER));
    }

    void replyReaderCollectsOneOkPerAckLine_data()
    {
        QTest::addColumn<Chunks>("chunks");
        QTest::addColumn<Acks>("acks");
        QTest::addColumn<int>("states");
        QTest::addColumn<QByteArray>("pending");
        QTest::newRow("two ack lines in one read")
            << Chunks{"{\"type\":\"ack\",\"id\":1,\"ok\":true}\n{\"type\":\"ack\",\"id\":2,\"ok\":false}\n"} << Acks{true, false}
            << 0 << QByteArray();
        // The first read ends inside the line, so the reader has to hold the fragment and join it
        // with the next read before parsing.
        QTest::newRow("one ack split over two reads")
            << Chunks{"{\"type\":\"ack\",\"id\"", ":1,\"ok\":true}\n"} << Acks{true} << 0 << QByteArray();
        // The state line carries an "ok" too, but only its type decides: it counts as a state and
        // adds nothing to the acks.
        QTest::newRow("ack, state, ack")
            << Chunks{"{\"type\":\"ack\",\"ok\":false}\n{\"type\":\"state\",\"ok\":true}\n", "{\"type\":\"ack\",\"ok\":true}\n"}
            << Acks{false, true} << 1 << QByteArray();
        // The newline completes this line, so it is dropped rather than left pending, and it
        // yields no ack even though it contains the words of one.
        QTest::newRow("a line that is not JSON") << Chunks{"ack ok true\n"} << Acks{} << 0 << QByteArray();
        // An ack that does not say ok counts as refused. The second ack has no newline yet, so it
        // stays pending byte for byte and adds no verdict.
        QTest::newRow("an ack without ok, then an unfinished one")
            << Chunks{"{\"type\":\"ack\"}\n{\"type\":\"ack\",\"ok\":tr"} << Acks{false} << 0
            << QByteArray("{\"type\":\"ack\",\"ok\":tr");
    }

    void replyReaderCollectsOneOkPerAckLine()
    {
        QFETCH(Chunks, chunks);
        QFETCH(Acks, acks);
        QFETCH(int, states);
        QFETCH(QByteArray, pending);
        ReplyReader reader;
        // One reader takes all chunks in turn, as the bytes of a single connection would arrive.
        for (const QByteArray &chunk : chunks)
            reader.feed(chunk);
        QCOMPARE(reader.acks(), acks);
        QCOMPARE(reader.states().size(), qsizetype(states));
        QCOMPARE(reader.pending(), pending);
    }

    // The client over a real socket: admitted as the runtime's live client, one ack per request in
    // order, the state pushed on connect, and no live client once it disconnected.
    void socketClientExchangesWithARuntime()
    {
        int live = 0;
        int most = 0;
        const ContractCalls calls = countedCalls(live, most);
        std::unique_ptr<Runtime> runtime = calls.makeRuntime();
        const QString name = uniqueSocketName(QStringLiteral("Zolv.Panel.Test."));
        // The suffix is 32 lowercase hexadecimal digits; the anchors also rule out anything after
        // them.
        QVERIFY(QRegularExpression(QStringLiteral("^Zolv\\.Panel\\.Test\\.[0-9a-f]{32}$")).match(name).hasMatch());
        QVERIFY(runtime->listenControlSocket(name));
        {
            // The block ends the client's life before the runtime it talked to is destroyed.
            PanelSocketClient client;
            QVERIFY(client.connectTo(*runtime, name));
            QVERIFY(client.send(*runtime, 1, QStringLiteral("set"),
                                {{QStringLiteral("path"), QStringLiteral("monitor.master")}, {QStringLiteral("value"), 0.375}}));
            // No effect has this id, so the runtime must refuse the request. One accepted and one
            // refused request make the order of the acks visible: {true, false}.
            QVERIFY(client.send(*runtime, 2, QStringLiteral("effectInspect"), {{QStringLiteral("id"), QStringLiteral("absent")}}));
            // Both acks must be in before the comparison, since sending a request does not by
            // itself show that its answer has been read.
            QVERIFY(client.awaitAcks(2));
            QCOMPARE(client.replies().acks(), (Acks{true, false}));
            QVERIFY(!client.replies().states().isEmpty());
            QVERIFY(client.disconnectFrom(*runtime));
        }
        // The runtime is destroyed here rather than at the end of the scope, so that the count can
        // be checked after its destructor ran.
        runtime.reset();
        QCOMPARE(live, 0);
    }

    void passesWithTheSubContractsInOrder()
    {
        // Declared first, the simulated machine is the audio host before any runtime is made and
        // stays so until all of them are gone.
        const UntouchedMachine machine;
        int live = 0;
        int most = 0;
        QString ran;
        bool passed = false;
        const QByteArray output = capturedOutput([&] { passed = runEnginePanelContract(standInCalls(live, most, ran)); });
        QVERIFY2(passed, output.constData());
        // A passing contract writes nothing at all, so a stray warning fails this test as well.
        QCOMPARE(output, QByteArray());
        QCOMPARE(ran, QStringLiteral("TRQNBVSCPWL"));
        // The output flush matrix's second runtime lives beside R; never more.
        QCOMPARE(most, 2);
        // `most` shows how many runtimes overlapped; this shows that none outlived the contract.
        QCOMPARE(live, 0);
        QCOMPARE(machine.calls(), 0);
        // The latches the first phase left are the user's, in the store for the later runtimes.
        QSettings store = openStore();
        QCOMPARE(store.value(QStringLiteral("safety/userEmergency")).toBool(), true);
        QCOMPARE(store.value(QStringLiteral("safety/userMicMuted")).toBool(), true);
    }

    // The voice panel contract alone, from a store whose user latches are engaged (as the panel
    // contract's first phase leaves them): it passes silently; a patch that stores its valid key
    // before refusing the invalid one fails it, silently too.
    void voicePanelContract_data()
    {
        QTest::addColumn<bool>("partialPatch");
        QTest::newRow("the engine's own") << false;
        QTest::newRow("\"voicePatch\" stores attackMs before refusing ratio 21") << true;
    }

    void voicePanelContract()
    {
        QFETCH(bool, partialPatch);
        {
            // The block closes this handle before the contract opens the store. Clearing first
            // removes what an earlier row or test wrote, so both rows start from the same two
            // keys.
            QSettings store = openStore();
            store.clear();
            store.setValue(QStringLiteral("safety/userEmergency"), true);
            store.setValue(QStringLiteral("safety/userMicMuted"), true);
            store.sync();
        }
        int live = 0;
        int most = 0;
        ContractCalls calls = countedCalls(live, most);
        if (partialPatch) {
            // Only the patch carrying attackMs is split: its attackMs goes to the same bus in a
            // call of its own, then the whole patch follows. With attackMs beside ratio 21 the
            // first call is accepted and stored, while the second is refused.
            calls.dispatch = [engine = calls.dispatch](Runtime &runtime, const QString &op, const QJsonObject &args) {
                const QJsonObject values = args.value(QStringLiteral("values")).toObject();
                if (op == QLatin1String("voicePatch") && values.contains(QStringLiteral("attackMs")))
                    engine(runtime, op, {{QStringLiteral("bus"), args.value(QStringLiteral("bus"))},
                                         {QStringLiteral("values"), QJsonObject{{QStringLiteral("attackMs"), values.value(QStringLiteral("attackMs"))}}}});
                // The reply is the engine's answer to the whole patch, so the refusal looks
                // correct and only the stored attackMs gives the fault away.
                return engine(runtime, op, args);
            };
        }
        // It starts as the opposite of the expected verdict, so the comparison below cannot
        // succeed unless the contract really returned one.
        bool passed = partialPatch;
        const QByteArray output = capturedOutput([&] { passed = runVoicePanelContract(calls); });
        QCOMPARE(passed, !partialPatch);
        QCOMPARE(output, QByteArray());
        // Exactly one means that a runtime was made and that no two ever lived together.
        QCOMPARE(most, 1);
        QCOMPARE(live, 0);
    }

    void aFailingSubContractEndsIt_data()
    {
        QTest::addColumn<QChar>("failing");
        QTest::addColumn<QString>("ran");
        QTest::addColumn<int>("line");
        // `ran` ends with the failing letter itself: the sub-contract was called, and nothing
        // after it was.
        QTest::newRow("routing safety") << QChar(u'R') << QStringLiteral("TR")
                                        << panelLine("panel_contract.cpp", "check(subContractPasses(calls.routingSafety))");
        QTest::newRow("voice panel") << QChar(u'V') << QStringLiteral("TRQNBV")
                                     << panelLine("panel_contract.cpp", "check(subContractPasses(calls.voicePanel))");
        QTest::newRow("state broadcast") << QChar(u'C') << QStringLiteral("TRQNBVSC")
                                         << panelLine("panel_contract.cpp", "check(subContractPasses(calls.stateBroadcast))");
    }

    void aFailingSubContractEndsIt()
    {
        QFETCH(QChar, failing);
        QFETCH(QString, ran);
        QFETCH(int, line);
        // A 0 here means the snippet is on no line or on several, so the expected number would be
        // meaningless.
        QVERIFY(line > 0);
        int live = 0;
        int most = 0;
        QString order;
        bool passed = true;
        const QByteArray output =
            capturedOutput([&] { passed = runEnginePanelContract(standInCalls(live, most, order, failing)); });
        QVERIFY(!passed);
        // Comparing the whole output shows that a single check reported the failure and that
        // nothing else was written after it.
        QCOMPARE(output, "engine panel contract failed at line " + QByteArray::number(line) + '\n');
        QCOMPARE(order, ran);
        // Stopping early must still destroy the runtimes made up to that point.
        QCOMPARE(live, 0);
    }

    void plantedFaults_data()
    {
        QTest::addColumn<PanelPlant>("plant");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("ran");

        // A table without the counting factory. The plants that capture it take only `dispatch`
        // from it, so replacing that entry leaves the counted makeRuntime in place.
        const ContractCalls engine = ContractCalls::engineOwn();
        QTest::newRow("\"safety/emergency\" restored as a latch")
            << PanelPlant([engine](PanelContractCalls &panel) {
                   ContractCalls &calls = panel.engine;
                   // The factory captured here is the counted one already in the table, so
                   // runtimes made through the plant still show in `live`.
                   calls.makeRuntime = [make = calls.makeRuntime] {
                       std::unique_ptr<Runtime> runtime = make();
                       // The plant reads "safety/emergency", not the "safety/userEmergency" key
                       // that holds the user's latch, and engages the mute from it as the runtime
                       // is made. The contract then finds an emergency where it expects none.
                       if (ContractAccess::settings(*runtime).value(QStringLiteral("safety/emergency")).toBool())
                           ContractAccess::emergencyMuted(*runtime) = true;
                       return runtime;
                   };
               })
            << panelLine("safety_latches_phase.cpp", "check(!run.emergency() && !run.micMuted())") << QString(u'T');
        QTest::newRow("\"panic\" engages the microphone mute too")
            << PanelPlant([engine](PanelContractCalls &panel) {
                   ContractCalls &calls = panel.engine;
                   calls.dispatch = [engine](Runtime &runtime, const QString &op, const QJsonObject &args) {
                       const QJsonObject reply = engine.dispatch(runtime, op, args);
                       // The flag is set after the engine handled the request, so the panic itself
                       // works and its reply is unchanged; only the extra mute breaks the rule.
                       if (op == QLatin1String("panic"))
                           ContractAccess::micMuted(runtime) = true;
                       return reply;
                   };
               })
            << panelLine("safety_latches_phase.cpp", "run.accepted(QStringLiteral(\"panic\")) && run.emergency()") << QString(u'T');
        QTest::newRow("a malformed resource cancel accepted")
            << PanelPlant([engine](PanelContractCalls &panel) {
                   ContractCalls &calls = panel.engine;
                   calls.dispatch = [engine](Runtime &runtime, const QString &op, const QJsonObject &args) {
                       QJsonObject reply = engine.dispatch(runtime, op, args);
                       // The engine still refuses the request; only the reply is altered, which is
                       // enough because the contract judges by the acceptance it is told.
                       if (op == QLatin1String("resourceCancel"))
                           reply.insert(QStringLiteral("ok"), true);
                       return reply;
                   };
               })
            << panelLine("safety_latches_phase.cpp", "if (!run.check(!run.accepted(op, args)))") << QString(u'T');
        QTest::newRow("the live status from the start-up plan's remembered endpoint")
            << liveStatusFrom([](Runtime &runtime, QJsonObject &status) {
                   // Without a remembered endpoint the status stays the engine's, so the fault
                   // shows only where the remembered endpoint differs from the live one.
                   if (!ContractAccess::startupLiveEndpoint(runtime).isEmpty())
                       status.insert(QStringLiteral("endpointId"), ContractAccess::startupLiveEndpoint(runtime));
               })
            << panelLine("live_output_phase.cpp", "if (!check(status.value(QStringLiteral(\"connected\")) == QJsonValue(true)")
            << QString(u'T');
        QTest::newRow("connected with no live binding")
            << liveStatusFrom([](Runtime &runtime, QJsonObject &status) {
                   // While a binding exists the reported value is left alone; the lie appears only
                   // once the bindings are gone, which is the case the named check covers.
                   if (ContractAccess::outputBindings(runtime).isEmpty())
                       status.insert(QStringLiteral("connected"), true);
               })
            << panelLine("live_output_phase.cpp", "return check(status.value(QStringLiteral(\"connected\")) == QJsonValue(false)")
            << QString(u'T');
        // The eight letters show that this phase comes after the state broadcast: everything up to
        // 'C' has passed, and 'P', 'W' and 'L' are not reached.
        QTest::newRow("the old response kept until the new one is ready")
            << keptCurve("response")
            << panelLine("effect_inspection_phase.cpp", "check(!inspectedTelemetry(run, id).contains(QStringLiteral(\"response\")))")
            << QStringLiteral("TRQNBVSC");
        QTest::newRow("the old transfer curve kept until the new one is ready")
            << keptCurve("transferCurve")
            << panelLine("effect_inspection_phase.cpp", "check(!inspectedTelemetry(run, id).contains(QStringLiteral(\"transferCurve\")))")
            << QStringLiteral("TRQNBVSC");
        QTest::newRow("the measurement kept when the inspection changes")
            << PanelPlant([engine](PanelContractCalls &panel) {
                   panel.engine.dispatch = [engine](Runtime &runtime, const QString &op, const QJsonObject &args) {
                       // The copy must be taken before the dispatch, which clears the measurement
                       // when the inspection changes; putting it back afterwards undoes that
                       // clearing.
                       const QJsonObject kept = ContractAccess::analysisCache(runtime);
                       const QJsonObject reply = engine.dispatch(runtime, op, args);
                       if (op == QLatin1String("effectInspect"))
                           ContractAccess::analysisCache(runtime) = kept;
                       return reply;
                   };
               })
            << panelLine("spectrum_cache_steps.cpp", "if (!check(!showsSpectrum(run) && ContractAccess::analysisCache")
            << QStringLiteral("TRQNBVSC");
        QTest::newRow("the spectrum of another effect's measurement shown")
            << PanelPlant([](PanelContractCalls &panel) {
                   panel.effectTelemetry = [engine = panel.effectTelemetry](Runtime &runtime) {
                       QJsonObject telemetry = engine(runtime);
                       const QJsonObject cache = ContractAccess::analysisCache(runtime);
                       // The wrapper acts only while the cache belongs to the effect "stale". It
                       // then shows that measurement under "editor-eq8", whose owner it is not,
                       // and otherwise passes the telemetry through.
                       if (cache.value(QStringLiteral("effectId")) == QJsonValue(QStringLiteral("stale"))) {
                           QJsonObject member = telemetry.value(QStringLiteral("editor-eq8")).toObject();
                           member.insert(QStringLiteral("inputSpectrumDb"), cache.value(QStringLiteral("inputDb")));
                           telemetry.insert(QStringLiteral("editor-eq8"), member);
                       }
                       return telemetry;
                   };
               })
            << panelLine("spectrum_cache_steps.cpp", "return check(!showsSpectrum(run));") << QStringLiteral("TRQNBVSC");
        QTest::newRow("slot A brings back nothing")
            << PanelPlant([engine](PanelContractCalls &panel) {
                   panel.engine.dispatch = [engine](Runtime &runtime, const QString &op, const QJsonObject &args) {
                       // This plant answers in the engine's place: the request for slot A is
                       // acknowledged but never carried out, so the band keeps its present gain
                       // instead of returning to 0.0 dB. Requests for other slots still reach the
                       // engine.
                       if (op == QLatin1String("effectAB") && args.value(QStringLiteral("slot")) == QJsonValue(QStringLiteral("A")))
                           return QJsonObject{{QStringLiteral("ok"), true}};
                       return engine.dispatch(runtime, op, args);
                   };
               })
            << panelLine("effect_inspection_phase.cpp", "check(slot(\"A\") && checkedBandDb(run) == 0.0)")
            << QStringLiteral("TRQNBVSC");
        QTest::newRow("undo leaves the latches cleared")
            << PanelPlant([engine](PanelContractCalls &panel) {
                   panel.engine.dispatch = [engine](Runtime &runtime, const QString &op, const QJsonObject &args) {
                       const QJsonObject reply = engine.dispatch(runtime, op, args);
                       // Clearing one of the two latches is enough, because the check requires
                       // both to be engaged after the undo.
                       if (op == QLatin1String("sessionUndo"))
                           ContractAccess::micMuted(runtime) = false;
                       return reply;
                   };
               })
            << panelLine("effect_inspection_phase.cpp", "check(run.micMuted() && run.emergency()")
            << QStringLiteral("TRQNBVSC");
    }

    void plantedFaults()
    {
        QFETCH(PanelPlant, plant);
        QFETCH(int, line);
        QFETCH(QString, ran);
        QVERIFY(line > 0);
        int live = 0;
        int most = 0;
        QString order;
        PanelContractCalls calls = standInCalls(live, most, order);
        plant(calls);
        bool passed = true;
        const QByteArray output = capturedOutput([&] { passed = runEnginePanelContract(calls); });
        QVERIFY(!passed);
        QCOMPARE(output, "engine panel contract failed at line " + QByteArray::number(line) + '\n');
        QCOMPARE(order, ran);
        QCOMPARE(live, 0);
    }

    // A failed precondition ends the contract before any runtime exists or the store is touched.
    void preconditionsComeFirst_data()
    {
        QTest::addColumn<bool>("isolated");
        QTest::addColumn<QString>("ran");
        QTest::addColumn<int>("line");
        QTest::newRow("not isolated") << false << QString()
                                      << panelLine("panel_contract.cpp", "if (!check(isolatedStorageInstalled()))");
        QTest::newRow("tuning self-test fails") << true << QStringLiteral("T")
                                                << panelLine("panel_contract.cpp", "check(subContractPasses(calls.tuningSelfTest))");
    }

    void preconditionsComeFirst()
    {
        QFETCH(bool, isolated);
        QFETCH(QString, ran);
        QFETCH(int, line);
        QVERIFY(line > 0);
        {
            // The marker gives the file known contents to lose, and sync() with the end of the
            // block puts them on disk before the bytes are read.
            QSettings store = openStore();
            store.clear();
            store.setValue(QStringLiteral("zolvFixture/kept"), 17);
            store.sync();
        }
        // The name is taken while the default format is still the isolated one; after the switch
        // below openStore() would no longer lead to this file.
        const QString file = openStore().fileName();
        QFile before(file);
        QVERIFY(before.open(QIODevice::ReadOnly));
        // The raw bytes are compared rather than the keys, so even a rewrite that keeps the same
        // values but lays them out differently is noticed.
        const QByteArray bytes = before.readAll();
        before.close();
        int live = 0;
        int most = 0;
        QString order;
        // Changing the default format is what makes the isolation check fail in this row; the
        // storage itself stays where it was installed.
        if (!isolated)
            QSettings::setDefaultFormat(QSettings::NativeFormat);
        bool passed = true;
        const QByteArray output = capturedOutput([&] { passed = runEnginePanelContract(standInCalls(live, most, order, u'T')); });
        // The format is put back before the first check, because a failing QVERIFY returns at once
        // and would leave the later tests of this process with the wrong store.
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QVERIFY(!passed);
        QCOMPARE(output, "engine panel contract failed at line " + QByteArray::number(line) + '\n');
        QCOMPARE(order, ran);
        // `live` is 0 again after any finished run; only `most` can show that no runtime existed
        // even for a moment.
        QCOMPARE(most, 0);
        QFile after(file);
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), bytes);
    }
};

} // namespace test_engine_panel_contract_phases

// The guiless main creates a QCoreApplication, so the test needs no display while sockets and
// events still work.
QTEST_GUILESS_MAIN(test_engine_panel_contract_phases::TestEnginePanelContractPhases)
#include "test_engine_panel_contract_phases.moc"
