// Playing sounds from the Backend against a test-side engine: which request a click, a press, a
// preview or a stop sends and with what, the texts of refusals, the one play waiting for its
// preparation (played, dropped, timed out, failed), and the sounds that shortcuts hold down.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/backend_link.h"
#include "sound_board_fixture.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace test_effect_playback {

using namespace sound_board_fixture;
using zolv::desktop::Backend;

namespace {

// Drives a Backend whose engine is played by the test: Link carries the Backend and a peer that
// pushes engine states and reads the requests coming out. Each test stores its sounds first, then
// builds a Link and calls open(), because the library has to be on disk before the Backend loads
// it. push() numbers every state and returns once the Backend has taken it in, and
// nothingMoreSent() proves silence with a marker request. The recurring subject is the single
// waiting play, seen through pendingEffectPlayId(): its sound's id, or -1 for none.
const QString kPreparing = QStringLiteral("正在准备音效，完成后将播放本次选择");
// The answer to a click on a sound without any record while the engine is stopped; a running
// engine gets a prepare request instead.
const QString kStartAudio = QStringLiteral("请先启动音频并解除静音，再播放音效");
const QString kPreloading = QStringLiteral("音效正在预加载，请准备完成后重试；本次未播放");
// For a ready record whose key no longer matches the file on disk, again only with the engine
// stopped.
const QString kChanged = QStringLiteral("音效素材已变化，请重新准备；本次未播放");
const QString kNotInstalled = QStringLiteral("此音效尚未安装，请先导入有使用授权的音频");
// Used when an unloaded record gives no reason of its own.
const QString kPrepareFailed = QStringLiteral("音效准备失败，本次未播放");
const QString kTimedOut = QStringLiteral("音效准备超时，本次未播放，请重试");

// A missing member gives an empty text, so a malformed request fails the comparison instead of
// matching some operation.
QString op(const QJsonObject &request)
{
    return request.value(QStringLiteral("op")).toString();
}

QJsonObject args(const QJsonObject &request)
{
    return request.value(QStringLiteral("args")).toObject();
}

} // namespace

// Every test builds its own Link, so no waiting play or held sound passes from one to the next;
// the home folder with its clips and settings is shared.
class TestEffectPlayback : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    // The revision of the last pushed state. push() raises it first, so the first state after
    // open() has set it to 1 goes out as 2.
    double m_revision = 1;

    QString clip(int n) const { return m_home.filePath(QStringLiteral("clips/%1.wav").arg(n)); }

    // Custom sounds 0..count-1 whose files exist; `changes` goes over sound 0.
    void storeSounds(int count, const QVariantMap &changes = {})
    {
        QVariantList items;
        for (int n = 0; n < count; ++n) {
            // Sizes differ by sound (100 bytes for sound 0, 101 for sound 1), and the size is part
            // of the file's key.
            QVERIFY(writeFile(clip(n), QByteArray(100 + n, 'x')));
            QVariantMap item = zolv::desktop::makeCustomSoundItem(zolv::desktop::defaultSoundItem(n));
            item.insert(QStringLiteral("path"), clip(n));
            // The value that requests() expects to find again in the play request.
            item.insert(QStringLiteral("gain"), 0.55);
            // Applied last, so a row can replace even the path, as "missing file" does.
            if (n == 0)
                item.insert(changes);
            items.append(item);
        }
        storeSettings(storedLibraryOf(items));
    }

    // One record of the engine's preparedEffects list. With a null key it takes the file's
    // identity at the time of the call, so a record built before the file is rewritten keeps the
    // old identity.
    QJsonObject entry(int id, const QString &status, const QString &error = QString(), const QString &key = QString()) const
    {
        return {{QStringLiteral("id"), id},
                {QStringLiteral("path"), clip(id)},
                {QStringLiteral("sourceKey"), key.isNull() ? fileKey(clip(id)) : key},
                {QStringLiteral("status"), status},
                {QStringLiteral("error"), error},
                {QStringLiteral("analysis"), QJsonObject()}};
    }

    // A state of the running engine (or the stopped one) holding these records.
    static QJsonObject engine(bool running, const QJsonArray &entries, const QJsonObject &safety = FakeEnginePeer::stoppedSafety())
    {
        return FakeEnginePeer::stateDocument(safety, {{QStringLiteral("running"), running}, {QStringLiteral("preparedEffects"), entries}});
    }

    // Connects with every sound ready (so that the connection prepares nothing), then applies `state`.
    bool open(Link &link, const QJsonObject &state)
    {
        // Relies on the ids running from 0 without gaps, as storeSounds gives them.
        QJsonArray ready;
        for (int n = 0; n < link.backend.effects().size(); ++n)
            ready.append(entry(n, QStringLiteral("ready")));
        m_revision = 1;
        // The second state replaces the all-ready one, so a test that passes no entries starts
        // with no sound prepared.
        return link.connect({{QStringLiteral("preparedEffects"), ready}}) && push(link, state);
    }

    bool push(Link &link, const QJsonObject &document)
    {
        link.peer.pushState(++m_revision, document);
        // Without this wait, the next call on the Backend could still act on the previous state.
        return QTest::qWaitFor([&] { return link.backend.stateRevision() == quint64(m_revision); }, FakeEnginePeer::kWaitMs);
    }

    // Nothing was written before a marker request that the test sends now.
    static bool nothingMoreSent(Link &link)
    {
        // Requests arrive in the order they were sent, so anything sent earlier is read in place
        // of the marker. A stray effectStop, for example, would be read first and fail the check.
        link.backend.command(QStringLiteral("sessionSnapshot"));
        const QJsonObject request = link.peer.readRequest();
        if (op(request) != QLatin1String("sessionSnapshot")) {
            qWarning() << "unexpected request" << request;
            return false;
        }
        // Answered so that the marker does not stay open as an unfinished request.
        link.peer.acknowledge(request);
        return true;
    }

    // Clicks sound 0 while it is not prepared and the engine runs; the prepare request is returned.
    QJsonObject clickUnprepared(Link &link)
    {
        // The request comes back unacknowledged, so the caller decides when and how the engine
        // answers. An unexpected operation only logs a warning.
        link.backend.triggerEffect(0);
        const QJsonObject request = link.peer.readRequest();
        if (op(request) != QLatin1String("effectPrepare"))
            qWarning() << "unexpected request" << request;
        return request;
    }

private slots:
    void initTestCase() { QVERIFY(prepareBackendHome(m_home)); }

    void requests_data()
    {
        QTest::addColumn<QVariantMap>("sound");
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("status");    // the record of sound 0 ("" none, "stale" ready for an older file)
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("sentOp");    // "" nothing
        QTest::addColumn<QJsonObject>("sentArgs"); // the members that must be there
        QTest::addColumn<QString>("playbackError");
        const QVariantMap restart{{QStringLiteral("behavior"), QStringLiteral("restart")}};
        const QVariantMap looping{{QStringLiteral("behavior"), QStringLiteral("restart")}, {QStringLiteral("loop"), true}};
        const QVariantMap hold{{QStringLiteral("behavior"), QStringLiteral("hold")}};
        // The members a play must carry. The action is always "restart", for hold sounds too;
        // holding shows only in the loop member.
        const auto play = [](bool preview, bool loop) {
            return QJsonObject{{QStringLiteral("id"), 0},
                               {QStringLiteral("action"), QStringLiteral("restart")},
                               {QStringLiteral("preview"), preview},
                               {QStringLiteral("loop"), loop}};
        };
        const QJsonObject prepare{{QStringLiteral("id"), 0}};
        QTest::newRow("click") << restart << "trigger" << "ready" << true << "effect" << play(false, false) << QString();
        QTest::newRow("click, looping sound") << looping << "trigger" << "ready" << true << "effect" << play(false, true) << QString();
        // The engine refuses it by itself when not running.
        QTest::newRow("click, engine stopped") << restart << "trigger" << "ready" << false << "effect" << play(false, false) << QString();
        // A press on a hold sound loops although the sound itself is not set to loop; a click on
        // the same sound, in the next row, plays it once.
        QTest::newRow("hold press") << hold << "press" << "ready" << true << "effect" << play(false, true) << QString();
        QTest::newRow("hold click") << hold << "trigger" << "ready" << true << "effect" << play(false, false) << QString();
        // A preview drops the sound's own loop setting, so it ends by itself.
        QTest::newRow("preview, looping sound") << looping << "preview" << "ready" << true << "effect" << play(true, false) << QString();
        QTest::newRow("hold release") << hold << "release" << "ready" << true << "effectStop"
                                      << QJsonObject{{QStringLiteral("id"), 0}, {QStringLiteral("preview"), false}} << QString();
        // An id that storeSounds did not store: no request and no message.
        QTest::newRow("stop id 40") << restart << "stop40" << "ready" << true << "" << QJsonObject() << QString();
        // Only a running engine leads to a prepare request and a waiting play; the same missing
        // record with the engine stopped gives a text in the "no record" row.
        QTest::newRow("not prepared, running") << restart << "trigger" << "" << true << "effectPrepare" << prepare << QString();
        QTest::newRow("older file, running") << restart << "trigger" << "stale" << true << "effectPrepare" << prepare << QString();
        // Work already under way is not asked for a second time; the user is told to try again
        // once it is done.
        QTest::newRow("queued") << restart << "trigger" << "queued" << false << "" << QJsonObject() << kPreloading;
        QTest::newRow("preparing") << restart << "trigger" << "preparing" << false << "" << QJsonObject() << kPreloading;
        // A failed record puts a prefix before the engine's reason, while an unloaded one, below,
        // shows the reason alone.
        QTest::newRow("failed") << restart << "trigger" << "failed" << false << "" << QJsonObject()
                                << QStringLiteral("音效准备失败：坏文件");
        QTest::newRow("older file") << restart << "trigger" << "stale" << false << "" << QJsonObject() << kChanged;
        QTest::newRow("no record") << restart << "trigger" << "" << false << "" << QJsonObject() << kStartAudio;
        QTest::newRow("unloaded with a reason") << restart << "trigger" << "unloaded" << false << "" << QJsonObject()
                                                << QStringLiteral("坏文件");
        // The record says ready, yet the missing file decides: nothing is sent.
        QTest::newRow("missing file") << QVariantMap{{QStringLiteral("path"), QStringLiteral("/nonexistent/a.wav")}} << "trigger"
                                      << "ready" << true << "" << QJsonObject() << kNotInstalled;
        QTest::newRow("click, mix sends") << QVariantMap{{QStringLiteral("mixes"), QVariantMap{{QStringLiteral("m1"), 0.25}}}} << "trigger"
                                          << "ready" << true << "effect"
                                          << QJsonObject{{QStringLiteral("mixes"), QJsonObject{{QStringLiteral("m1"), 0.25}}}} << QString();
    }

    void requests()
    {
        QFETCH(QVariantMap, sound);
        QFETCH(QString, call);
        QFETCH(QString, status);
        QFETCH(bool, running);
        QFETCH(QString, sentOp);
        QFETCH(QJsonObject, sentArgs);
        QFETCH(QString, playbackError);
        storeSounds(2, sound);
        Link link;
        // Sound 1 is ready in every row, so all differences come from sound 0.
        QJsonArray entries{entry(1, QStringLiteral("ready"))};
        // The key names a size of 1 and a time of 1 while the clip has 100 bytes: the status is
        // ready, but for another file.
        if (status == QLatin1String("stale"))
            entries.append(entry(0, QStringLiteral("ready"), QString(), clip(0) + QStringLiteral("|1|1")));
        else if (!status.isEmpty())
            entries.append(entry(0, status, status == QLatin1String("ready") ? QString() : QStringLiteral("坏文件")));
        QVERIFY(open(link, engine(running, entries)));
        if (call == QLatin1String("trigger"))
            link.backend.triggerEffect(0);
        else if (call == QLatin1String("press"))
            link.backend.pressEffect(0);
        else if (call == QLatin1String("preview"))
            link.backend.previewEffect(0);
        else if (call == QLatin1String("release"))
            link.backend.stopEffect(0, false);
        else
            link.backend.stopEffect(40);
        if (!sentOp.isEmpty()) {
            const QJsonObject request = link.peer.readRequest();
            QCOMPARE(op(request), sentOp);
            // Only the listed members are compared, so a row names just what it is about.
            for (auto it = sentArgs.constBegin(); it != sentArgs.constEnd(); ++it)
                QCOMPARE(args(request).value(it.key()), it.value());
            if (sentOp == QLatin1String("effect")) {
                // The play carries the sound's own settings, nothing else of the item.
                QCOMPARE(args(request).value(QStringLiteral("path")).toString(), clip(0));
                QCOMPARE(args(request).value(QStringLiteral("gain")).toDouble(), 0.55);
                QVERIFY(!args(request).contains(QStringLiteral("title")));
                QVERIFY(!args(request).contains(QStringLiteral("behavior")));
            }
        }
        // Together with the request read above, this shows that exactly one request went out, or
        // none where the row expects none.
        QVERIFY(nothingMoreSent(link));
        QCOMPARE(link.backend.effectPlaybackError(), playbackError);
        // The notice about preparing appears only in the general error text, not in the playback
        // error, because a play that waits has not failed.
        QCOMPARE(link.backend.error(), sentOp == QLatin1String("effectPrepare") ? kPreparing : playbackError);
        QCOMPARE(link.backend.pendingEffectPlayId(), sentOp == QLatin1String("effectPrepare") ? 0 : -1);
    }

    // The waiting play goes ahead at the first push that shows its sound ready for the same file, and
    // the notice goes when its preparation is taken in.
    void aPendingPlayPlaysWhenReady()
    {
        storeSounds(2, {{QStringLiteral("behavior"), QStringLiteral("hold")}});
        Link link;
        QVERIFY(open(link, engine(true, {})));
        link.backend.pressEffect(0);
        const QJsonObject prepare = link.peer.readRequest();
        QCOMPARE(op(prepare), QStringLiteral("effectPrepare"));
        // The whole object is compared, so the prepare request must carry the id and the path and
        // nothing more.
        QCOMPARE(args(prepare), (QJsonObject{{QStringLiteral("id"), 0}, {QStringLiteral("path"), clip(0)}}));
        QCOMPARE(link.backend.error(), kPreparing);
        link.peer.acknowledge(prepare);
        // The answer clears the notice, but the play keeps waiting: only a record can start it.
        QTRY_COMPARE(link.backend.error(), QString());
        QVERIFY(push(link, engine(true, {entry(0, QStringLiteral("preparing"))})));
        // Ready for another file, or another sound ready: still waiting.
        QVERIFY(push(link, engine(true, {entry(0, QStringLiteral("ready"), {}, QStringLiteral("old")), entry(1, QStringLiteral("ready"))})));
        QVERIFY(nothingMoreSent(link));
        QCOMPARE(link.backend.pendingEffectPlayId(), 0);
        QVERIFY(push(link, engine(true, {entry(0, QStringLiteral("ready"))})));
        const QJsonObject played = link.peer.readRequest();
        QCOMPARE(op(played), QStringLiteral("effect"));
        // The looping kind of play was fixed at the press and survives the wait.
        QCOMPARE(args(played).value(QStringLiteral("loop")), QJsonValue(true)); // it was a press
        QCOMPARE(args(played).value(QStringLiteral("preview")), QJsonValue(false));
        QCOMPARE(link.backend.pendingEffectPlayId(), -1);
        // The same ready state again must not play the sound twice: the wait was used up by the
        // first one.
        QVERIFY(push(link, engine(true, {entry(0, QStringLiteral("ready"))})));
        QVERIFY(nothingMoreSent(link));
    }

    // Anything that changed about the sound, the engine or the connection drops the waiting play at
    // the next push, without a message.
    void aChangeDropsThePendingPlay_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("gain edited") << "gain";
        QTest::newRow("file rewritten") << "file";
        QTest::newRow("sound removed") << "remove";
        QTest::newRow("another gate token") << "gate";
        QTest::newRow("engine stopped") << "stopped";
        QTest::newRow("new connection") << "connection";
        QTest::newRow("another sound clicked") << "other";
    }

    void aChangeDropsThePendingPlay()
    {
        QFETCH(QString, change);
        storeSounds(2);
        Link link;
        QVERIFY(open(link, engine(true, {})));
        link.peer.acknowledge(clickUnprepared(link));
        QJsonObject safety = FakeEnginePeer::stoppedSafety();
        bool running = true;
        QString key; // the record's key: the file as it was clicked
        // Taken before the change. In the "file" row the record pushed later still matches the
        // file that was clicked, while the file on disk has moved on.
        key = fileKey(clip(0));
        if (change == QLatin1String("gain")) {
            link.backend.configureEffect(0, {{QStringLiteral("gain"), 0.5}});
        } else if (change == QLatin1String("file")) {
            QTest::qWait(20); // a later modification time as well as a new size
            QVERIFY(writeFile(clip(0), QByteArray(300, 'y')));
        } else if (change == QLatin1String("remove")) {
            QVERIFY(link.backend.removeEffect(0));
            // Removing a sound sends two stops. Both are read here, or the marker check further
            // down would meet them.
            QCOMPARE(op(link.peer.readRequest()), QStringLiteral("effectStop"));
            QCOMPARE(op(link.peer.readRequest()), QStringLiteral("effectStop"));
        } else if (change == QLatin1String("gate")) {
            safety.insert(QStringLiteral("gateToken"), QStringLiteral("7"));
        } else if (change == QLatin1String("stopped")) {
            running = false;
        } else if (change == QLatin1String("connection")) {
            link.peer.dropClient();
            QTRY_VERIFY(!link.backend.connected());
            QVERIFY(link.peer.accept());
            // A new connection starts again at revision 1. Both sounds are ready in this first
            // state, so connecting asks for no preparation.
            link.peer.pushState(1, engine(true, {entry(0, QStringLiteral("ready")), entry(1, QStringLiteral("ready"))}));
            QTRY_VERIFY(link.backend.audioMutationsEnabled());
            // Answers the list refresh that follows a connection, which would otherwise stand
            // before the marker.
            QVERIFY(link.answerListRefresh());
            // Brings the counter in line with the state pushed by hand, so the next push goes out
            // as 2.
            m_revision = 1;
        } else {
            // There is room for one waiting play only, so a click on sound 1 takes the place of
            // sound 0.
            link.backend.triggerEffect(1);
            QCOMPARE(op(link.peer.readRequest()), QStringLiteral("effectPrepare"));
        }
        const bool droppedAtOnce = change == QLatin1String("connection") || change == QLatin1String("remove");
        // Removing the sound or losing the connection ends the wait at once. The other changes are
        // noticed at the next push, so the id is still 0 here, or 1 after the click on the other
        // sound.
        QCOMPARE(link.backend.pendingEffectPlayId(), change == QLatin1String("other") ? 1 : droppedAtOnce ? -1 : 0);
        // Sound 0's file may have been rewritten: the record names the file as it was clicked.
        QVERIFY(push(link, engine(running, {entry(0, QStringLiteral("ready"), {}, key)}, safety)));
        QVERIFY(nothingMoreSent(link));
        // Sound 1 got no record in this push, so its own play goes on waiting.
        if (change != QLatin1String("other"))
            QCOMPARE(link.backend.pendingEffectPlayId(), -1);
        QCOMPARE(link.backend.effectPlaybackError(), QString());
    }

    // A failed or unloaded record says nothing while the prepare request is unanswered; afterwards
    // it ends the wait with its reason.
    void aFailedPreparationEndsTheWait_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("playbackError");
        // An empty reason falls back to the general text; the rows below show the engine's words
        // unchanged.
        QTest::newRow("unloaded") << "unloaded" << "" << kPrepareFailed;
        QTest::newRow("unloaded with a reason") << "unloaded" << "坏文件" << "坏文件";
        QTest::newRow("failed") << "failed" << "解码失败" << "解码失败";
    }

    void aFailedPreparationEndsTheWait()
    {
        QFETCH(QString, status);
        QFETCH(QString, reason);
        QFETCH(QString, playbackError);
        storeSounds(1);
        Link link;
        QVERIFY(open(link, engine(true, {})));
        // Left unanswered on purpose: the same record is pushed before and after the answer, and
        // only the second push may end the wait.
        const QJsonObject prepare = clickUnprepared(link);
        QVERIFY(push(link, engine(true, {entry(0, status, reason)})));
        QCOMPARE(link.backend.pendingEffectPlayId(), 0);
        QCOMPARE(link.backend.effectPlaybackError(), QString());
        link.peer.acknowledge(prepare);
        QTRY_COMPARE(link.backend.error(), QString());
        QVERIFY(push(link, engine(true, {entry(0, status, reason)})));
        QCOMPARE(link.backend.pendingEffectPlayId(), -1);
        QCOMPARE(link.backend.effectPlaybackError(), playbackError);
        // A record that turns ready later must not bring back a play that was already reported as
        // failed.
        QVERIFY(push(link, engine(true, {entry(0, QStringLiteral("ready"))})));
        QVERIFY(nothingMoreSent(link));
    }

    // No ready record in time: the time-out text; a failed prepare acknowledgement ends the wait with
    // the engine's text, and once the wait is over it changes nothing; a failed play shows its text.
    void timeOutAndFailedAcknowledgements()
    {
        storeSounds(1);
        Link link;
        // Set before the click, so that the wait it starts uses the short limit.
        link.backend.setEffectPreparationTimeoutMs(300);
        QVERIFY(open(link, engine(true, {})));
        const QJsonObject first = clickUnprepared(link);
        QTRY_COMPARE(link.backend.effectPlaybackError(), kTimedOut);
        QCOMPARE(link.backend.pendingEffectPlayId(), -1);
        QCOMPARE(link.backend.error(), kTimedOut);
        // An answer to the first request after its wait has timed out. Its text must not replace
        // the time-out text.
        link.peer.acknowledge(first, {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("迟到的失败")}});
        // Waits until the Backend has handled the late answer; otherwise the next check could pass
        // merely because nothing had arrived yet.
        QTRY_VERIFY(link.finishedCount(first.value(QStringLiteral("id")).toInteger()) == 1);
        QCOMPARE(link.backend.effectPlaybackError(), kTimedOut);

        const QJsonObject second = clickUnprepared(link);
        link.peer.acknowledge(second, {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("素材无法读取")}});
        QTRY_COMPARE(link.backend.effectPlaybackError(), QStringLiteral("素材无法读取"));
        QCOMPARE(link.backend.pendingEffectPlayId(), -1);
        // The timer went with the wait.
        QTest::qWait(500);
        QCOMPARE(link.backend.effectPlaybackError(), QStringLiteral("素材无法读取"));

        QVERIFY(push(link, engine(true, {entry(0, QStringLiteral("ready"))})));
        link.backend.triggerEffect(0);
        const QJsonObject play = link.peer.readRequest();
        QCOMPARE(op(play), QStringLiteral("effect"));
        // Sending a play clears the earlier error at once, before the engine has answered.
        QCOMPARE(link.backend.effectPlaybackError(), QString());
        link.peer.acknowledge(play, {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("音频未启动")}});
        QTRY_COMPARE(link.backend.effectPlaybackError(), QStringLiteral("音频未启动"));
    }

    // A held "hold" shortcut: kept down through a preparation it plays looping when ready and stops
    // on release; let go first, nothing plays; a formal play of another sound stops it first.
    void shortcutsHoldSounds()
    {
        // Only sound 0 gets the hold behaviour; sounds 1 and 2 keep what the library gives them.
        storeSounds(3, {{QStringLiteral("behavior"), QStringLiteral("hold")}});
        Link link;
        QVERIFY(open(link, engine(true, {entry(1, QStringLiteral("ready")), entry(2, QStringLiteral("ready"))})));

        link.backend.activateEffectShortcut(0);
        QCOMPARE(op(link.peer.readRequest()), QStringLiteral("effectPrepare"));
        // The sound counts as held from the key press on, even before anything plays.
        QCOMPARE(link.backend.heldEffects(), QSet<int>{0});
        link.backend.activateEffectShortcut(0); // the key repeats
        QVERIFY(nothingMoreSent(link));
        // The prepare request was never acknowledged: a ready record alone is enough to start the
        // waiting play.
        QVERIFY(push(link, engine(true, {entry(0, QStringLiteral("ready")), entry(1, QStringLiteral("ready")), entry(2, QStringLiteral("ready"))})));
        const QJsonObject played = link.peer.readRequest();
        QCOMPARE(op(played), QStringLiteral("effect"));
        QCOMPARE(args(played).value(QStringLiteral("loop")), QJsonValue(true));
        QCOMPARE(link.backend.heldEffects(), QSet<int>{0});
        link.backend.releaseEffectShortcut(0);
        const QJsonObject stop = link.peer.readRequest();
        QCOMPARE(op(stop), QStringLiteral("effectStop"));
        QCOMPARE(args(stop), (QJsonObject{{QStringLiteral("id"), 0}, {QStringLiteral("preview"), false}}));
        QVERIFY(link.backend.heldEffects().isEmpty());

        // Let go while it was still being prepared: nothing plays.
        QVERIFY(push(link, engine(true, {entry(1, QStringLiteral("ready")), entry(2, QStringLiteral("ready"))})));
        link.backend.activateEffectShortcut(0);
        QCOMPARE(op(link.peer.readRequest()), QStringLiteral("effectPrepare"));
        link.backend.releaseEffectShortcut(0);
        // The release sends its stop although nothing has played yet, and it also ends the waiting
        // play.
        QCOMPARE(op(link.peer.readRequest()), QStringLiteral("effectStop"));
        QCOMPARE(link.backend.pendingEffectPlayId(), -1);
        QVERIFY(push(link, engine(true, {entry(0, QStringLiteral("ready")), entry(1, QStringLiteral("ready")), entry(2, QStringLiteral("ready"))})));
        QVERIFY(nothingMoreSent(link));

        // Held and playing, then another sound clicked: the held one stops first, its release sends nothing.
        link.backend.activateEffectShortcut(0);
        QCOMPARE(op(link.peer.readRequest()), QStringLiteral("effect"));
        link.backend.activateEffectShortcut(2); // a once-sound by its shortcut is a formal play too
        const QJsonObject first = link.peer.readRequest();
        // The order of the two requests matters: the held sound stops before the new one starts.
        QCOMPARE(op(first), QStringLiteral("effectStop"));
        QCOMPARE(args(first).value(QStringLiteral("id")), QJsonValue(0));
        const QJsonObject second = link.peer.readRequest();
        QCOMPARE(op(second), QStringLiteral("effect"));
        QCOMPARE(args(second).value(QStringLiteral("id")), QJsonValue(2));
        QVERIFY(link.backend.heldEffects().isEmpty());
        // The sound is no longer held, so this late release of its key must not send a second
        // stop.
        link.backend.releaseEffectShortcut(0);
        QVERIFY(nothingMoreSent(link));

        // A preview leaves a held sound alone; losing the connection lets go of it.
        link.backend.activateEffectShortcut(0);
        QCOMPARE(op(link.peer.readRequest()), QStringLiteral("effect"));
        link.backend.previewEffect(1);
        QCOMPARE(op(link.peer.readRequest()), QStringLiteral("effect"));
        QCOMPARE(link.backend.heldEffects(), QSet<int>{0});
        // No release follows the lost connection, so the held set has to empty itself, or the
        // sound would still count as held afterwards.
        link.peer.dropClient();
        QTRY_VERIFY(!link.backend.connected());
        QVERIFY(link.backend.heldEffects().isEmpty());
    }

    void stopAllWhileDisconnected()
    {
        storeSounds(1);
        Link link;
        QVERIFY(open(link, engine(true, {})));
        link.peer.acknowledge(clickUnprepared(link));
        // Put in by hand, so that its disappearance can only come from stopEffects().
        link.backend.setEffectPlaybackError(QStringLiteral("旧的错误"));
        link.peer.dropClient();
        QTRY_VERIFY(!link.backend.connected());
        // With no engine to ask, the call still clears the Backend's own state: the error text and
        // any waiting play.
        link.backend.stopEffects();
        QCOMPARE(link.backend.effectPlaybackError(), QString());
        QCOMPARE(link.backend.pendingEffectPlayId(), -1);
    }

    // Stop all sends "effectsStop" with nothing in it and ends a waiting play; a stop of the waiting
    // sound ends it too, a stop of its other flavour does not.
    void stopsEndTheWait()
    {
        storeSounds(1);
        Link link;
        QVERIFY(open(link, engine(true, {})));
        link.peer.acknowledge(clickUnprepared(link));
        // The stop of the preview goes to the engine but leaves the waiting play alone, because
        // that one came from a click and is a formal play.
        link.backend.stopEffect(0, true);
        QCOMPARE(op(link.peer.readRequest()), QStringLiteral("effectStop"));
        QCOMPARE(link.backend.pendingEffectPlayId(), 0);
        // The same sound, now in its formal flavour, so this stop ends the wait as well.
        link.backend.stopEffect(0, false);
        QCOMPARE(op(link.peer.readRequest()), QStringLiteral("effectStop"));
        QCOMPARE(link.backend.pendingEffectPlayId(), -1);
        // Sound 0 still has no record, so a new click prepares it again and starts a fresh wait
        // for stopEffects() to end.
        link.peer.acknowledge(clickUnprepared(link));
        link.backend.stopEffects();
        const QJsonObject stop = link.peer.readRequest();
        QCOMPARE(op(stop), QStringLiteral("effectsStop"));
        QCOMPARE(args(stop), QJsonObject());
        QCOMPARE(link.backend.pendingEffectPlayId(), -1);
        // The sound turns ready after the stop; a play left waiting would show itself now as an
        // effect request.
        QVERIFY(push(link, engine(true, {entry(0, QStringLiteral("ready"))})));
        QVERIFY(nothingMoreSent(link));
    }
};

} // namespace test_effect_playback

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included after it.
QTEST_MAIN(test_effect_playback::TestEffectPlayback)
#include "test_effect_playback.moc"
