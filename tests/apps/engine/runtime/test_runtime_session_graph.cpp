// Documents applied through the Runtime with audio stopped, over the seam fakes: the revisions, the
// refusals that change nothing, endpoint slot clearing, application sources following the document,
// input bindings, and the undo and redo steps (a failure after the restore still records the step).

#include "runtime_on_running_session.h"
#include "runtime_over_fakes.h"

#include "apps/engine/session_graph/session_graph_state.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_record.h"
#include "fixtures/session_document_edits.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

#include <functional>
#include <utility>

namespace test_runtime_session_graph {

using namespace zolv::engine;
using zolv::session::fnv1a64;
using fixture::editEntry;
using fixture::removeEntry;
using fixture::setMixGain;

namespace {

using fixture::DocumentEdit;

// The music source as the capture of one application; its channel lists it.
QJsonObject documentWithMusicIdentity(const QString &identity)
{
    // Only the identity of the source changes; the channel and sends of the default session stay,
    // so the result is still a complete document to apply.
    QJsonObject document = zolv::session::defaultSessionDocument();
    editEntry(document, "sources", "source-music", [&](QJsonObject &source) { source.insert("identity", identity); });
    return document;
}

// An array keeps its brackets and any other value is written as an object. Tests compare stored
// text with this output, so both sides must use the same compact form.
QString compact(const QJsonValue &value)
{
    return QString::fromUtf8(value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

// The music source's application, stored as the Runtime restores it at construction: the scene's
// document names it and no selection of the scene says otherwise.
void storeMusicSelection(QSettings &stored, const QString &identity)
{
    stored.setValue("panelScenes/v5/workspace", compact(documentWithMusicIdentity(identity)));
}

// A stereo input binding on channels 0 and 1.
QJsonObject inputOn(const QString &sourceId, const QString &endpointId)
{
    return QJsonObject{{"sourceId", sourceId}, {"endpointId", endpointId}, {"left", 0}, {"right", 1}};
}

// Input bindings of the microphone and the music source on inputs the inventory does not list,
// stored as the Runtime restores them.
void storeMicAndMusicInputs(QSettings &stored)
{
    // The microphone comes first and the music source second, so removing the music source leaves
    // a list with just the first entry.
    stored.setValue("devices/inputBindingsV1",
                    compact(QJsonArray{inputOn("source-mic", "in-1"), inputOn("source-music", "in-2")}));
}

// The music source taken out with its channel and sends.
void removeMusic(QJsonObject &document)
{
    // The channel, both sends and the source leave in one edit, so the document that is applied
    // has no channel or send left over for a source that is gone.
    removeEntry(document, "channels", "channel-music");
    removeEntry(document, "sends", "send-music-monitor");
    removeEntry(document, "sends", "send-music-live");
    removeEntry(document, "sources", "source-music");
}

void addLinearPhaseEqualizer(QJsonObject &document, const QString &mixId)
{
    // toObject() returns a copy, so the parameters are taken out, changed and put back; changing
    // the copy alone would leave the record as it was. The mix's effects are then replaced by this
    // one equalizer, not extended by it.
    QJsonObject equalizer = zolv::session::makeEffectRecord("lin-eq", "equalizer");
    QJsonObject parameters = equalizer.value("parameters").toObject();
    parameters.insert("linearPhase", true);
    equalizer.insert("parameters", parameters);
    editEntry(document, "mixes", mixId, [&](QJsonObject &mix) { mix.insert("effects", QJsonArray{equalizer}); });
}

} // namespace

// A test here makes a Runtime, edits a copy of its current document and applies the copy, then
// looks at the Runtime's state and at what the fakes recorded. The _data slots hand edits over as
// functions, so an edit runs on the document the Runtime holds at that moment.
class TestRuntimeSessionGraph : public QObject
{
    Q_OBJECT

private:
    // Declared before m_world and therefore destroyed after it, so the directory is still there
    // while the world is torn down.
    QTemporaryDir m_root;
    // Tests get the Runtime as a reference from make(), and the fakes either through the prepare
    // callback or through m_world.fakes.
    fixture::RuntimeOverFakes m_world;

    // A Runtime whose current document is the default session (a fresh installation starts from its
    // workspace template instead).
    // Applies a mix level change and records the document it replaced; gives the new document.
    static QJsonObject recordLevelChange(Runtime &runtime)
    {
        // The replaced document is read before the change is applied, because afterwards the
        // Runtime returns the new one.
        const QJsonObject previous = runtime.sessionDocument();
        QJsonObject next = previous;
        setMixGain(next, "mix-live", -6);
        QString error;
        // This helper returns a value, and QVERIFY leaves a function by a plain return, so a
        // refusal is reported with qFatal, which ends the whole run.
        if (!runtime.applySessionGraph(next, error))
            qFatal("the level change was refused: %s", qPrintable(error));
        // The step has to be pushed by hand: applySessionGraph records no history. The undo test
        // relies on this, since the default session was applied too and yet one undo empties the
        // stack.
        runtime.pushSessionUndo(previous);
        return next;
    }

    // The callbacks come in the opposite order to make(): prepare first, then setup. Both act
    // before the default session is applied, so a refusal armed in prepare can hit that
    // application and end the run.
    Runtime &freshRuntime(const std::function<void(fixture::SeamFakes &)> &prepare = {},
                          const std::function<void(QSettings &)> &setup = {})
    {
        Runtime &runtime = m_world.make(m_root.path(), setup, prepare);
        QString error;
        // This application counts as a change: a Runtime starts at session revision 1 and leaves
        // this helper at 2.
        if (!runtime.applySessionGraph(zolv::session::defaultSessionDocument(), error))
            qFatal("the default session was refused: %s", qPrintable(error));
        return runtime;
    }

private slots:
    // A row gives an edit and by how much it should raise the session and the binding revision.
    void revisions_data()
    {
        // The shared rows have to come first, because the columns that the rows below fill are
        // declared there.
        fixture::addRevisionRows();
        // A new name leaves the routing alone, yet it changes the source list and so raises the
        // binding revision as well as the session revision.
        QTest::newRow("a source renamed") << DocumentEdit([](QJsonObject &d) {
            editEntry(d, "sources", "source-music", [](QJsonObject &s) { s.insert("name", "Player"); });
        }) << 1 << 1;
        QTest::newRow("a mix removed") << DocumentEdit([](QJsonObject &d) { removeEntry(d, "mixes", "mix-capture"); })
                                       << 1 << 1;
    }

    // Applies one edit over the default session and compares both revisions with their values just
    // before the edit.
    void revisions()
    {
        QFETCH(DocumentEdit, edit);
        QFETCH(int, sessionRevisions);
        QFETCH(int, bindingRevisions);
        // The Runtime is made directly, not through freshRuntime(), so that the revision it has
        // right after construction can be checked.
        Runtime &runtime = m_world.make(m_root.path());
        QCOMPARE(runtime.sessionRevision(), quint64(1));
        QString error;
        QVERIFY(runtime.applySessionGraph(zolv::session::defaultSessionDocument(), error));
        // Both base values are read after the default session is in place, so its own increments
        // do not count towards the row's.
        const quint64 sessionRevision = runtime.sessionRevision();
        const quint64 bindingRevision = runtime.bindingRevision();
        QJsonObject document = runtime.sessionDocument();
        edit(document);
        QVERIFY2(runtime.applySessionGraph(document, error), qPrintable(error));
        QCOMPARE(runtime.sessionDocument(), document);
        QCOMPARE(runtime.sessionRevision(), sessionRevision + sessionRevisions);
        QCOMPARE(runtime.bindingRevision(), bindingRevision + bindingRevisions);
        QVERIFY(runtime.sessionGraphState().graphApplied);
        // Audio is stopped and nothing needs analysis: no graph, no reports.
        QCOMPARE(runtime.sessionGraphState().effectStageReports, QJsonObject());
        // The state snapshot must carry the same revision as the accessor, so that a reader of the
        // snapshot sees the change too.
        QCOMPARE(runtime.buildStateSnapshot().value("sessionRevision").toInteger(), qint64(sessionRevision + sessionRevisions));
    }

    // A linear phase equalizer needs analysis, so this change builds a graph although nothing
    // plays; the revisions test shows the opposite case, with no reports.
    void aLinearPhaseEqualiserGetsAGraphWhileAudioIsStopped()
    {
        Runtime &runtime = freshRuntime();
        QJsonObject document = runtime.sessionDocument();
        addLinearPhaseEqualizer(document, "mix-live");
        QString error;
        QVERIFY2(runtime.applySessionGraph(document, error), qPrintable(error));
        // Reports are keyed by effect id, here the one the helper gave the equalizer. An absent
        // report would give an empty array, so the size of 128 also proves that the report exists.
        const QJsonObject report = runtime.sessionGraphState().effectStageReports.value("lin-eq").toObject();
        QCOMPARE(report.value("response").toArray().size(), 128);
    }

    // A row combines an edit with the state that makes the Runtime refuse it. An empty message
    // means that some error text is required but not a particular one.
    void refusalsChangeNothing_data()
    {
        QTest::addColumn<DocumentEdit>("edit");
        QTest::addColumn<bool>("activeSlot");
        QTest::addColumn<bool>("skipPreparation");
        QTest::addColumn<QString>("message");
        // The engine's refusal to confirm the end of a running tuning comparison.
        QTest::addColumn<QString>("comparisonEndRefusal");
        // A level change is harmless in itself, so the rows that use it are refused because of the
        // flag or the comparison and not because of the document.
        const DocumentEdit level = [](QJsonObject &d) { setMixGain(d, "mix-live", -3); };
        QTest::newRow("skipping preparation while audio runs") << level << false << true
                                                               << QStringLiteral("活动音频图不能跳过准备") << QString();
        // The channel is emptied before its source goes, so no channel refers to a missing source
        // and the active slot is what causes the refusal.
        QTest::newRow("a slot without the effects source") << DocumentEdit([](QJsonObject &d) {
            editEntry(d, "channels", "channel-effects", [](QJsonObject &c) { c.insert("sourceIds", QJsonArray{}); });
            removeEntry(d, "sources", "source-effects");
        }) << true << false << QStringLiteral("音效音源已删除，请先恢复音效音源及矩阵路由") << QString();
        QTest::newRow("an invalid document") << DocumentEdit([](QJsonObject &d) { d.remove("mixes"); }) << false << false
                                             << QString() << QString();
        // One text is both what the fake engine reports and what the caller must get, so the
        // Runtime has to pass it on unchanged.
        const QString unconfirmed = QStringLiteral("比较清空未获确认；输出保持故障静音，等待安全清理。");
        QTest::newRow("a comparison whose end is not confirmed") << level << false << false << unconfirmed << unconfirmed;
    }

    // Arms one cause of refusal, tries the edit and then checks that the document, both revisions
    // and the applied flag are as they were.
    void refusalsChangeNothing()
    {
        QFETCH(DocumentEdit, edit);
        QFETCH(bool, activeSlot);
        QFETCH(bool, skipPreparation);
        QFETCH(QString, message);
        QFETCH(QString, comparisonEndRefusal);
        fixture::SeamFakes *fakes = nullptr;
        // The slot state is set and the pointer taken before the Runtime exists; the pointer is
        // then used to arm the fake and to read its counters.
        Runtime &runtime = freshRuntime([&](fixture::SeamFakes &prepared) {
            prepared.soundEffects->routes[4].active = activeSlot;
            fakes = &prepared;
        });
        // Audio is marked as running after the default session went in, so that this first
        // application still happens with audio stopped.
        if (skipPreparation)
            runtime.setAudioRunning(true);
        // Set after freshRuntime() for the same reason: its own application would meet the refusal
        // and end the run.
        fakes->tuning->clearFailure = comparisonEndRefusal;
        // The starting count is stored because earlier applications may already have asked for an
        // end; the check below is about one more.
        const int comparisonEnds = fakes->tuning->clears;
        const QJsonObject before = runtime.sessionDocument();
        const quint64 sessionRevision = runtime.sessionRevision();
        const quint64 bindingRevision = runtime.bindingRevision();
        // Forced to false so that a refused application which still marks the graph as applied
        // would be noticed; after the default session the flag would already be true.
        runtime.sessionGraphState().graphApplied = false;
        QJsonObject document = before;
        edit(document);
        QString error;
        QVERIFY(!runtime.applySessionGraph(document, error, false, true, false, {}, skipPreparation));
        if (!message.isEmpty())
            QCOMPARE(error, message);
        QVERIFY(!error.isEmpty());
        QCOMPARE(runtime.sessionDocument(), before);
        QCOMPARE(runtime.sessionRevision(), sessionRevision);
        QCOMPARE(runtime.bindingRevision(), bindingRevision);
        QVERIFY(!runtime.sessionGraphState().graphApplied);
        // The comparison is asked to end once per apply that gets that far.
        if (!comparisonEndRefusal.isEmpty())
            QCOMPARE(fakes->tuning->clears, comparisonEnds + 1);
    }

    // masks lists the selective resets the transport should receive, and resyncs how many full
    // resynchronisations.
    void endpointSlotClearing_data()
    {
        QTest::addColumn<bool>("selective");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<bool>("useMixKeys");
        // Bit 0 stands for the live slot and bit 1 for the mix2 slot, so 0b11 is both and 0b10 is
        // mix2 alone. An empty list means that no selective reset was asked for.
        QTest::addColumn<QList<quint32>>("masks");
        QTest::addColumn<int>("resyncs");
        // Slots: live bound to mix-live, mix2 to mix-capture; the change lists both.
        QTest::newRow("selective reset of both slots") << true << true << false << QList<quint32>{0b11} << 0;
        // A transport that cannot reset single slots gets one resync for the change, not one per
        // listed slot.
        QTest::newRow("resync without selective reset") << false << true << false << QList<quint32>{} << 1;
        // With mix keys in use, mix-live still has its sends and drops out, which turns 0b11 into
        // 0b10; mix-capture has none and is cleared.
        QTest::newRow("a still-fed mix is kept") << true << true << true << QList<quint32>{0b10} << 0;
        // The reset is still requested for both slots; it is the missing confirmation that makes
        // the application fail.
        QTest::newRow("no confirmation") << true << false << false << QList<quint32>{0b11} << 0;
    }

    // Lists both mixes as changed and observes which slots the transport is asked to clear, and
    // what becomes of the document when the clearing is not confirmed.
    void endpointSlotClearing()
    {
        QFETCH(bool, selective);
        QFETCH(bool, confirm);
        QFETCH(bool, useMixKeys);
        QFETCH(QList<quint32>, masks);
        QFETCH(int, resyncs);
        fixture::FakeEndpointSlotTransport transport;
        transport.selective = selective;
        transport.confirm = confirm;
        Runtime &runtime = freshRuntime([&](fixture::SeamFakes &fakes) { fakes.deviceWork->transport = &transport; });
        // The position in this list is the slot and the value is the hash of the mix bound to it;
        // 0 marks a slot without a mix.
        runtime.sessionGraphState().endpointSlotMixKeys = {fnv1a64(u"mix-live"), fnv1a64(u"mix-capture"), 0, 0, 0};
        // mix-capture has no send and so no live feed; mix-live keeps its sends. The analysis effect
        // makes the change build a graph, which tells which mixes are still fed.
        QJsonObject document = runtime.sessionDocument();
        // The equalizer sits on a third mix, so the two mixes under test keep the feeds they had.
        addLinearPhaseEqualizer(document, "mix-monitor");
        QString error;
        const bool applied = runtime.applySessionGraph(document, error, false, true, false,
                                                       {fnv1a64(u"mix-live"), fnv1a64(u"mix-capture")}, false, useMixKeys);
        QCOMPARE(applied, confirm);
        QCOMPARE(transport.resetMasks, masks);
        QCOMPARE(transport.resyncs, resyncs);
        if (confirm) {
            QCOMPARE(runtime.sessionDocument(), document);
        } else {
            // An unconfirmed clearing is more than a refusal: the text also becomes the Runtime's
            // error and the audio is stopped once.
            QCOMPARE(error, QStringLiteral("受影响直播端点清空确认失败，保持安全静音"));
            QCOMPARE(runtime.errorText(), error);
            QCOMPARE(m_world.fakes->deviceWork->audioStops, 1);
            QVERIFY(runtime.sessionDocument() != document);
            // The revision is 1 from construction plus 1 for the default session; the failed
            // change adds nothing.
            QCOMPARE(runtime.sessionRevision(), quint64(2));
        }
    }

    // Applies the current document again with mix-live listed as changed. With the transport not
    // running the change is accepted, and neither a reset nor a resync is requested.
    void endpointSlotsAreLeftAloneWhenTheTransportIsStopped()
    {
        fixture::FakeEndpointSlotTransport transport;
        transport.running = false;
        Runtime &runtime = freshRuntime([&](fixture::SeamFakes &fakes) { fakes.deviceWork->transport = &transport; });
        runtime.sessionGraphState().endpointSlotMixKeys = {fnv1a64(u"mix-live"), 0, 0, 0, 0};
        QString error;
        QVERIFY(runtime.applySessionGraph(runtime.sessionDocument(), error, false, true, false, {fnv1a64(u"mix-live")}));
        QVERIFY(transport.resetMasks.isEmpty());
        QCOMPARE(transport.resyncs, 0);
    }

    // The rows separate two things that a change of sources can affect: the running capture of a
    // source and the stored choice of its application.
    void applicationSourcesFollowTheDocument_data()
    {
        QTest::addColumn<DocumentEdit>("edit");
        // A retired capture needs a reservation of 1 in the device work; a change that retires
        // none must reserve nothing.
        QTest::addColumn<QList<unsigned>>("reservations");
        QTest::addColumn<QStringList>("retired");
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<int>("selectionSaves");
        // With the source gone, its capture is retired and its selection disappears, which is
        // saved once.
        QTest::newRow("source deleted") << DocumentEdit([](QJsonObject &d) {
            removeEntry(d, "channels", "channel-music");
            removeEntry(d, "sends", "send-music-monitor");
            removeEntry(d, "sends", "send-music-live");
            removeEntry(d, "sources", "source-music");
        }) << QList<unsigned>{1} << QStringList{"source-music"} << QStringList{} << 1;
        // The identity stays while the id changes: the capture under the old id is retired, but
        // the selection moves to source-player, and that move is saved once.
        QTest::newRow("source re-identified under a new id") << DocumentEdit([](QJsonObject &d) {
            editEntry(d, "sources", "source-music", [](QJsonObject &s) { s.insert("id", "source-player"); });
            editEntry(d, "channels", "channel-music", [](QJsonObject &c) { c.insert("sourceIds", QJsonArray{"source-player"}); });
        }) << QList<unsigned>{1} << QStringList{"source-music"} << QStringList{"source-player"} << 1;
        // No channel uses the source any more, so its capture ends. The source is still in the
        // document, so the selection stays and there is nothing to save.
        QTest::newRow("source disconnected from every channel") << DocumentEdit([](QJsonObject &d) {
            editEntry(d, "channels", "channel-music", [](QJsonObject &c) { c.insert("sourceIds", QJsonArray{}); });
        }) << QList<unsigned>{1} << QStringList{"source-music"} << QStringList{"source-music"} << 0;
        QTest::newRow("source kept") << DocumentEdit([](QJsonObject &d) { setMixGain(d, "mix-live", -1); })
                                     << QList<unsigned>{} << QStringList{} << QStringList{"source-music"} << 0;
    }

    // Starts with a stored application for the music source and a capture already open for it,
    // then applies the row's edit and compares what was reserved, retired, selected and saved.
    void applicationSourcesFollowTheDocument()
    {
        QFETCH(DocumentEdit, edit);
        QFETCH(QList<unsigned>, reservations);
        QFETCH(QStringList, retired);
        QFETCH(QStringList, selected);
        QFETCH(int, selectionSaves);
        fixture::SeamFakes *fakes = nullptr;
        Runtime &runtime = m_world.make(
            m_root.path(), [](QSettings &stored) { storeMusicSelection(stored, "app:player"); },
            [&](fixture::SeamFakes &prepared) {
                fakes = &prepared;
                // Makes the device work able to take retired captures; the next test leaves this
                // out and gets a refusal.
                prepared.deviceWork->retirementWork = true;
                prepared.externalSources->captures = {{"source-music", true}};
            });
        QString error;
        const QJsonObject start = documentWithMusicIdentity("app:player");
        // The start document matches the stored selection, so applying it must leave the capture
        // alone. This gives a clean base for the retirements counted below.
        QVERIFY2(runtime.applySessionGraph(start, error), qPrintable(error));
        QVERIFY(fakes->externalSources->retiredCaptures.isEmpty());
        QJsonObject document = start;
        edit(document);
        QVERIFY2(runtime.applySessionGraph(document, error), qPrintable(error));
        QCOMPARE(fakes->deviceWork->retirementReservations, reservations);
        QCOMPARE(fakes->externalSources->retiredCaptures, retired);
        QCOMPARE(runtime.applicationSelections().keys(), selected);
        // The count covers the Runtime's whole life, so a 0 also shows that neither construction
        // nor the start document wrote the selections.
        QCOMPARE(fakes->settings->writesOf("devices/applicationSelectionsV1"), selectionSaves);
    }

    // The edit disconnects the source as in the row above, but no device work is ready to retire
    // its capture. The whole change is then refused, and the document and the capture stay.
    void captureRetirementWithoutDeviceWorkChangesNothing()
    {
        fixture::SeamFakes *fakes = nullptr;
        Runtime &runtime = m_world.make(
            m_root.path(), [](QSettings &stored) { storeMusicSelection(stored, "app:player"); },
            [&](fixture::SeamFakes &prepared) {
                fakes = &prepared;
                prepared.externalSources->captures = {{"source-music", true}};
            });
        QString error;
        const QJsonObject start = documentWithMusicIdentity("app:player");
        QVERIFY(runtime.applySessionGraph(start, error));
        QJsonObject document = start;
        editEntry(document, "channels", "channel-music", [](QJsonObject &c) { c.insert("sourceIds", QJsonArray{}); });
        // The refusal has to come before the document is replaced or a capture is retired;
        // otherwise a capture would be cut off from a document that still uses it.
        QVERIFY(!runtime.applySessionGraph(document, error));
        QCOMPARE(error, QStringLiteral("音源回收线程尚未准备"));
        QCOMPARE(runtime.sessionDocument(), start);
        QVERIFY(fakes->externalSources->retiredCaptures.isEmpty());
    }

    // Starts with in-1 for the microphone and in-2 for the music source; after the source is
    // removed, the in-1 binding alone must be in the Runtime, the device work and the settings.
    void removingASourceDropsItsInputBindings()
    {
        fixture::SeamFakes *fakes = nullptr;
        Runtime &runtime = freshRuntime([&](fixture::SeamFakes &prepared) { fakes = &prepared; }, storeMicAndMusicInputs);
        QJsonObject document = runtime.sessionDocument();
        removeMusic(document);
        QString error;
        QVERIFY2(runtime.applySessionGraph(document, error), qPrintable(error));
        const QJsonArray kept{inputOn("source-mic", "in-1")};
        QCOMPARE(runtime.inputBindings(), kept);
        // The list has one element, so the device work received the shortened bindings exactly
        // once.
        QCOMPARE(fakes->deviceWork->appliedInputBindings, QList<QJsonArray>{kept});
        QCOMPARE(fakes->settings->value("devices/inputBindingsV1").toString(), compact(kept));
        // The pending marker must be gone once the write has succeeded; if it stayed, the settings
        // would still speak of an unfinished write.
        QVERIFY(!fakes->settings->contains("devices/routingWritePendingV1"));
    }

    // The rows vary the audition mode and the state of the effect under audition, and say whether
    // the audition should end.
    void auditionEndsWithItsEffect_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<DocumentEdit>("edit");
        QTest::addColumn<bool>("ends");
        // The value is captured by copy, because the edit runs in the test function, long after
        // this helper has returned.
        const auto voiceChanger = [](const QJsonValue &enabled) {
            return DocumentEdit([enabled](QJsonObject &d) {
                QJsonObject changer = zolv::session::makeEffectRecord("vc", "voicechanger");
                changer.insert("enabled", enabled);
                editEntry(d, "channels", "channel-mic", [&](QJsonObject &c) { c.insert("effects", QJsonArray{changer}); });
            });
        };
        // The default session holds no effect with the id "vc", so an edit that does nothing
        // already stands for a removed effect.
        QTest::newRow("effect removed") << 2 << DocumentEdit([](QJsonObject &) {}) << true;
        QTest::newRow("mode 5, changer switched off") << 5 << voiceChanger(false) << true;
        QTest::newRow("mode 5, changer on") << 5 << voiceChanger(true) << false;
        // Switching the effect off ends the audition in mode 5 but not in mode 2; there the effect
        // need only exist.
        QTest::newRow("another mode, changer switched off") << 2 << voiceChanger(false) << false;
    }

    void auditionEndsWithItsEffect()
    {
        QFETCH(int, mode);
        QFETCH(DocumentEdit, edit);
        QFETCH(bool, ends);
        Runtime &runtime = freshRuntime();
        // The audition is written straight into the state, without a command, so that no engine is
        // needed for this test.
        runtime.sessionGraphState().auditionEffectId = "vc";
        runtime.sessionGraphState().auditionMode = mode;
        QJsonObject document = runtime.sessionDocument();
        edit(document);
        QString error;
        QVERIFY2(runtime.applySessionGraph(document, error), qPrintable(error));
        QCOMPARE(runtime.sessionGraphState().auditionEffectId.isEmpty(), ends);
        // When the audition ends, the id and the mode must be reset together: an empty id with a
        // mode left over would be half an audition.
        QCOMPARE(runtime.sessionGraphState().auditionMode, ends ? 0 : mode);
    }

    // Walks one level change through undo and redo by the control commands and checks document,
    // history flags and revision on the way.
    void undoAndRedo()
    {
        Runtime &runtime = freshRuntime();
        const QJsonObject first = runtime.sessionDocument();
        const QJsonObject second = recordLevelChange(runtime);
        // The flags are read from the state snapshot, so the test sees them as a client does.
        auto history = [&] { return runtime.buildStateSnapshot().value("sessionHistory").toObject(); };
        QCOMPARE(history(), (QJsonObject{{"canUndo", true}, {"canRedo", false}}));

        // An extra parameter must be refused before the step is taken: the document is still the
        // second one, and the later undo finds its entry.
        QJsonObject reply = runtime.dispatchControlCommand("sessionUndo", QJsonObject{{"x", 1}}, false);
        QCOMPARE(reply.value("error").toString(), QStringLiteral("撤销或重做不接受附加参数"));
        QCOMPARE(runtime.sessionDocument(), second);
        reply = runtime.dispatchControlCommand("sessionRedo", {}, false);
        QCOMPARE(reply.value("error").toString(), QStringLiteral("没有可恢复的编辑"));

        reply = runtime.dispatchControlCommand("sessionUndo", {}, false);
        QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
        QCOMPARE(runtime.sessionDocument(), first);
        QCOMPARE(history(), (QJsonObject{{"canUndo", false}, {"canRedo", true}}));
        reply = runtime.dispatchControlCommand("sessionRedo", {}, false);
        QVERIFY(reply.value("ok").toBool());
        QCOMPARE(runtime.sessionDocument(), second);
        QCOMPARE(history(), (QJsonObject{{"canUndo", true}, {"canRedo", false}}));
        // Construction gives 1, the default session 2, the level change 3, the undo 4 and the redo
        // 5. The two refused commands in between add nothing.
        QCOMPARE(runtime.sessionRevision(), quint64(5));

        // A change that alters nothing records nothing.
        runtime.pushSessionUndo(second);
        // The pushed document equals the current one, so it is dropped and the single entry from
        // before remains.
        QCOMPARE(runtime.sessionGraphState().history.undoEntries().size(), std::size_t(1));
        runtime.clearSessionHistory();
        QCOMPARE(history(), (QJsonObject{{"canUndo", false}, {"canRedo", false}}));
    }

    // Pushes a document without mixes, which cannot be applied. The failed undo must leave the
    // entry where it was and must not create a redo entry for a step that did not happen.
    void aRefusedEntryStaysOnItsStack()
    {
        Runtime &runtime = freshRuntime();
        QJsonObject broken = runtime.sessionDocument();
        broken.remove("mixes");
        runtime.pushSessionUndo(broken);
        const QJsonObject reply = runtime.dispatchControlCommand("sessionUndo", {}, false);
        QVERIFY(!reply.value("ok").toBool());
        QVERIFY(!reply.value("error").toString().isEmpty());
        QCOMPARE(runtime.sessionGraphState().history.undoEntries().size(), std::size_t(1));
        QVERIFY(!runtime.sessionGraphState().history.canRedo());
    }

    // A step that fails after the restored document became current still records the step: the
    // document it replaced can be brought back. The failure points: inside the application, after
    // its commit, the end of an audition whose effect is gone, the output bindings of a changed mix
    // list, the input bindings of a changed source list and their store, and the engine that goes
    // while the captures of a changed source list are refreshed; after the application, the panel
    // scene settings and the output flush. The audition and the refresh need a running engine.
    void aFailureAfterTheRestoreKeepsTheStepReversible_data()
    {
        // undo chooses the direction, point the place of the failure, olderEdit how the older
        // document differs from the current one, and error the text the reply must carry.
        QTest::addColumn<bool>("undo");
        QTest::addColumn<QString>("point");
        QTest::addColumn<DocumentEdit>("olderEdit");
        QTest::addColumn<QString>("error");
        const DocumentEdit level = [](QJsonObject &d) { setMixGain(d, "mix-live", -6); };
        // Changing the order of the mixes is enough to count as a changed mix list, which is what
        // makes the output bindings be applied again.
        const DocumentEdit mixOrder = [](QJsonObject &d) { fixture::rotateMixes(d); };
        const DocumentEdit noMusic = removeMusic;
        const QString panelRefusal = fixture::kUnreadablePanelError;
        const QString flushRefusal = QStringLiteral("直播端点清空确认失败，保持紧急静音");
        for (const bool undo : {true, false}) {
            const char *step = undo ? "undo" : "redo";
            QTest::addRow("%s, panel scene refused", step) << undo << "panel" << level << panelRefusal;
            QTest::addRow("%s, flush unconfirmed", step) << undo << "flush" << level << flushRefusal;
            QTest::addRow("%s, output bindings refused", step)
                << undo << "outputs" << mixOrder
                << QStringLiteral("该设备同时用于 Zolv 输出或监听，已阻止自反馈；请先解绑或停止该系统采集");
        }
        // A new name changes the source list without removing a source, so the captures are
        // refreshed and the bindings can stay.
        const DocumentEdit renamed = [](QJsonObject &d) {
            editEntry(d, "sources", "source-music", [](QJsonObject &s) { s.insert("name", "Player"); });
        };
        for (const bool undo : {true, false}) {
            const char *step = undo ? "undo" : "redo";
            QTest::addRow("%s, audition stop refused", step) << undo << "audition" << level
                                                             << QStringLiteral("原生音频线程未运行");
            QTest::addRow("%s, engine gone in the capture refresh", step) << undo << "engineGone" << renamed
                                                                          << QStringLiteral("应用采集刷新失败");
        }
        // Only a restore that drops a bound source changes the input bindings.
        QTest::newRow("undo, input bindings refused") << true << "inputs" << noMusic << QStringLiteral("input bindings refused");
        QTest::newRow("undo, input bindings not stored") << true << "inputStore" << noMusic << kRoutingWriteFailedText;
    }

    // Prepares a history of one step, arms one failure, runs the step and expects an error
    // together with the restored document. Then the failure is taken away and the reverse step
    // must bring the replaced document back.
    void aFailureAfterTheRestoreKeepsTheStepReversible()
    {
        QFETCH(bool, undo);
        QFETCH(QString, point);
        QFETCH(DocumentEdit, olderEdit);
        QFETCH(QString, error);
        fixture::SeamFakes *fakes = nullptr;
        // The outputs row plays the live mix on a listed speaker, which a system capture then records.
        const QString speaker = QStringLiteral("c3BlYWtlcg==");
        const auto prepare = [&](fixture::SeamFakes &prepared) {
            fakes = &prepared;
            if (point == QLatin1String("outputs"))
                prepared.discovery->setInventory(QJsonObject{
                    {"inputs", QJsonArray()},
                    {"outputs", QJsonArray{QJsonObject{{"id", speaker}, {"preferredFormat", QJsonObject{{"channels", 2}}}}}}});
        };
        const auto setup = [&](QSettings &stored) {
            // A music source that plays an application takes no input binding.
            if (point == QLatin1String("audition") || point == QLatin1String("engineGone"))
                stored.setValue("devices/inputBindingsV1", compact(QJsonArray{inputOn("source-mic", "in-1")}));
            else
                storeMicAndMusicInputs(stored);
            if (point == QLatin1String("outputs"))
                stored.setValue("devices/bindingsV1",
                                compact(QJsonArray{QJsonObject{{"id", "binding-live"}, {"mixId", "mix-live"},
                                                               {"endpointId", speaker}, {"left", 0}, {"right", 1}}}));
            if (point == QLatin1String("engineGone")) {
                // The music source plays a selected application, as the last run left it.
                storeMusicSelection(stored, "app:player");
                stored.setValue("devices/applicationSelectionsV1", compact(QJsonObject{{"source-music", "app:player"}}));
            }
        };
        // These two points need a Runtime with a running engine; the others work with audio
        // stopped.
        const bool onEngine = point == QLatin1String("audition") || point == QLatin1String("engineGone");
        fixture::RuntimeOnRunningSession running;
        if (onEngine)
            QVERIFY(running.start(documentWithMusicIdentity("app:player"), prepare, setup));
        // The conditional operator evaluates one branch only, so freshRuntime() builds nothing in
        // the engine rows.
        Runtime &runtime = onEngine ? running.runtime() : freshRuntime(prepare, setup);
        // The history holds one step from the older document to the current one. The document the
        // step restores cannot give a panel in the panel row, and in the engine rows, which fail
        // inside the application: there the panel step after it is never reached.
        const bool unreadableRestore = point == QLatin1String("panel") || onEngine;
        QJsonObject first = runtime.sessionDocument();
        olderEdit(first);
        // On undo the restored document is the older one, so that one is made unreadable.
        if (unreadableRestore && undo)
            fixture::makePanelUnreadable(first);
        // On redo the restored document is the current one, so it has to be made unreadable and
        // installed before the step is recorded.
        if (unreadableRestore && !undo) {
            // Installed without re-deriving the panel.
            QJsonObject unreadable = runtime.sessionDocument();
            fixture::makePanelUnreadable(unreadable);
            QString installError;
            QVERIFY2(runtime.applySessionGraph(unreadable, installError), qPrintable(installError));
        }
        // Read again at this point, because the block above may have replaced the current
        // document.
        const QJsonObject second = runtime.sessionDocument();
        runtime.pushSessionUndo(first);
        // A redo needs an entry on the redo stack, so the step is first undone. This happens
        // before a failure is armed and therefore has to succeed.
        if (!undo)
            QVERIFY(runtime.dispatchControlCommand("sessionUndo", {}, false).value("ok").toBool());
        const QString step = undo ? QStringLiteral("sessionUndo") : QStringLiteral("sessionRedo");
        const QString reverse = undo ? QStringLiteral("sessionRedo") : QStringLiteral("sessionUndo");
        // After the preparation an undo goes from second to first and a redo from first to second;
        // the document being left is the one that must stay reachable.
        const QJsonObject restored = undo ? first : second;
        const QJsonObject replaced = undo ? second : first;

        if (point == QLatin1String("flush")) {
            fakes->liveEndpoint->running = true;
            fakes->liveEndpoint->resyncConfirms = false;
            // The warning is expected, and QTest also fails the test if it does not appear, so
            // this proves that the fault was reported.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^ZolvAudioFault ")));
        } else if (point == QLatin1String("panel")) {
            // The restored document is what refuses.
        } else if (point == QLatin1String("outputs")) {
            // The speaker must be listed before the step runs. The capture status set next names
            // the same speaker as the recorded device, so applying the live mix binding to it
            // would close a feedback loop.
            QTRY_VERIFY(runtime.inventoryReady());
            fakes->externalSources->meters.systemStatus =
                QJsonObject{{"active", true}, {"mode", "system"}, {"deviceId", speaker}};
        } else if (point == QLatin1String("audition")) {
            // An effect no document holds is under audition: the restore ends it, on an engine
            // that stopped after it took the restored graph.
            runtime.sessionGraphState().auditionEffectId = QStringLiteral("gone");
            runtime.sessionGraphState().auditionMode = 2;
            // The engine is stopped from a callback inside the application, not beforehand, so the
            // restored graph is already taken when the end of the audition fails.
            fakes->soundEffects->onAssign = [&] { running.engine->stop(); };
        } else if (point == QLatin1String("engineGone")) {
            // The fault is latched with the row's own text, which the reply must then return.
            fakes->externalSources->onRefresh = [&] { runtime.latchAudioFault(error, false); };
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^ZolvAudioFault ")));
        } else if (point == QLatin1String("inputs")) {
            fakes->deviceWork->inputBindingRefusal = error;
        } else {
            // Counting from the next sync lets the writes of the preparation stand and fails those
            // of the step itself.
            fakes->settings->failingSyncFrom = fakes->settings->syncCount + 1;
        }
        // Taken just before the step: 1 for an undo, 0 for a redo, whose preparing undo has
        // emptied the stack.
        const std::size_t undoEntries = runtime.sessionGraphState().history.undoEntries().size();
        QJsonObject reply = runtime.dispatchControlCommand(step, {}, false);
        QCOMPARE(reply.value("ok").toBool(), false);
        QCOMPARE(reply.value("error").toString(), error);
        // The step is reported as failed although the restored document is current, and the reply
        // carries that document so that the caller can follow.
        QCOMPARE(runtime.sessionDocument(), restored);
        QCOMPARE(reply.value("document").toObject(), restored);
        const SessionUndoHistory &history = runtime.sessionGraphState().history;
        const SessionUndoHistory::Direction back = undo ? SessionUndoHistory::Direction::Redo : SessionUndoHistory::Direction::Undo;
        // Checked before the pointer is dereferenced on the next line; a step that was not
        // recorded fails here and does not crash.
        QVERIFY(history.top(back));
        QCOMPARE(*history.top(back), replaced);
        // An undo takes its entry off the undo stack, 1 to 0, and a redo puts one on, 0 to 1.
        QCOMPARE(history.undoEntries().size(), undo ? undoEntries - 1 : undoEntries + 1);

        // The step that failed late can be reversed like any other.
        fakes->externalSources->meters.systemStatus = QJsonObject();
        // The switches are put back whatever the row armed, so one block serves every failure
        // point.
        fakes->settings->failingSyncFrom = 0;
        fakes->deviceWork->inputBindingRefusal.clear();
        fakes->soundEffects->onAssign = nullptr;
        fakes->externalSources->onRefresh = nullptr;
        fakes->liveEndpoint->running = false;
        reply = runtime.dispatchControlCommand(reverse, {}, false);
        QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
        // In the panel rows this is the readable document of the two, so the reverse step does not
        // meet the refusal again.
        QCOMPARE(runtime.sessionDocument(), replaced);
    }
};

} // namespace test_runtime_session_graph

// No window system is needed; the QCoreApplication made here runs the event loop for the inventory
// wait.
QTEST_GUILESS_MAIN(test_runtime_session_graph::TestRuntimeSessionGraph)
#include "test_runtime_session_graph.moc"
