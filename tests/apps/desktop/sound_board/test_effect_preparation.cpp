// Preparing sounds in the engine and taking over its analysis, against a test-side engine that
// reports what a real one would not on demand (a suggested gain above 1, a record of an older file):
// what is sent and when, which records clear `analysisPending`, and applying a suggestion.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/backend_link.h"
#include "sound_board_fixture.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace test_effect_preparation {

using namespace sound_board_fixture;
using zolv::desktop::Backend;

namespace {

// The three messages from here on are compared with Backend::error() character for character, so a
// rewording in the backend has to be repeated here.
const QString kMissing = QStringLiteral("音效素材不存在，请重新导入");
const QString kNoAnalysis = QStringLiteral("尚无当前素材的有效分析，请先准备素材");
const QString kOutsideTrim = QStringLiteral("建议起点超出当前裁剪区间，请先调整结束位置");
// Stands in for a source key in the data rows, which are built before storeSounds() writes the
// clip. arrivedAnalysesClearTheMark() swaps it for the real fileKey().
const QString kCurrent = QStringLiteral("<the file as it is now>");

// An engine record; without a key, it names the file at `path` as the file is now.
QJsonObject entry(const QJsonValue &id, const QString &path, const QString &status, const QJsonObject &analysis = {},
                  const QString &key = QString())
{
    // A null key, the default, is replaced by fileKey(path) at the moment of the call, so the file
    // must already be in the state the record should describe. An empty but non-null key would be
    // kept as given. Only the status "failed" carries an error text.
    return {{QStringLiteral("id"), id},          {QStringLiteral("path"), path},
            {QStringLiteral("sourceKey"), key.isNull() ? fileKey(path) : key},
            {QStringLiteral("status"), status},  {QStringLiteral("error"), status == QLatin1String("failed") ? QStringLiteral("音效解码失败") : QString()},
            {QStringLiteral("analysis"), analysis}};
}

// The duration stays at 3.0, so a suggested start of 2.5 lies inside the sound and can only clash
// with a trim end.
QJsonObject analysis(double gain, double start = 0)
{
    return {{QStringLiteral("suggestedGain"), gain}, {QStringLiteral("suggestedStart"), start}, {QStringLiteral("duration"), 3.0}};
}

QJsonObject prepared(const QJsonArray &entries)
{
    return {{QStringLiteral("preparedEffects"), entries}};
}

} // namespace

// Each test writes its library before it creates the Link or Backend, lets a connection's prepare
// requests be read and acknowledged, then pushes engine records and looks at what the backend
// stored, reported or sent. Requests are read strictly in the order written, so one left unread
// would be mistaken for the next expected one.
class TestEffectPreparation : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    // Revision of the last state sent on the current connection. push() raises it first, so the
    // first push after connecting carries 2.
    double m_revision = 1;

    // The file number equals the sound's id, which lets takePrepares() work out the expected path
    // from the id alone.
    QString clip(int n) const { return m_home.filePath(QStringLiteral("clips/%1.wav").arg(n)); }

    // Custom sounds 0..count-1 whose files exist, each still waiting for its analysis.
    void storeSounds(int count, const QVariantMap &extra = {})
    {
        QVariantList items;
        for (int n = 0; n < count; ++n) {
            QVERIFY(writeFile(clip(n), QByteArray(100 + n, 'x')));
            QVariantMap item = zolv::desktop::makeCustomSoundItem(zolv::desktop::defaultSoundItem(n));
            item.insert(QStringLiteral("path"), clip(n));
            // 0.8 differs from every gain the tests suggest, so a suggestion applied by mistake
            // would show.
            item.insert(QStringLiteral("gain"), 0.8);
            item.insert(QStringLiteral("analysisPending"), true);
            items.append(item);
        }
        QVariantMap settings = storedLibraryOf(items);
        // Entries of `extra` are merged over the library settings and replace those with the same
        // key.
        settings.insert(extra);
        storeSettings(settings);
    }

    // Connects and takes the prepare requests that the first state brings, one per available sound.
    bool connectAndTakePrepares(Link &link, const QList<int> &expected, const QJsonObject &state = {})
    {
        m_revision = 1;
        if (!link.connect(state))
            return false;
        return takePrepares(link, expected);
    }

    // Expects one request per id, in the order given, and fails on any further one. With {0, 2}
    // the first must name clip 0 and the second clip 2; the arguments are compared as a whole
    // object, so an extra field fails too.
    bool takePrepares(Link &link, const QList<int> &expected)
    {
        for (const int id : expected) {
            const QJsonObject request = link.peer.readRequest();
            const QJsonObject args{{QStringLiteral("id"), id}, {QStringLiteral("path"), clip(id)}};
            if (request.value(QStringLiteral("op")) != QJsonValue(QStringLiteral("effectPrepare"))
                || request.value(QStringLiteral("args")).toObject() != args) {
                qWarning() << "unexpected request" << request;
                return false;
            }
            link.peer.acknowledge(request);
        }
        return nothingMoreSent(link);
    }

    // Nothing was written before a marker request that the test sends now.
    static bool nothingMoreSent(Link &link)
    {
        // Requests arrive in the order they were written, so anything sent earlier is read in
        // place of this marker. That proves silence without waiting for a timeout.
        link.backend.command(QStringLiteral("sessionSnapshot"));
        const QJsonObject request = link.peer.readRequest();
        if (request.value(QStringLiteral("op")) != QJsonValue(QStringLiteral("sessionSnapshot"))) {
            qWarning() << "unexpected request" << request;
            return false;
        }
        link.peer.acknowledge(request);
        return true;
    }

    // Returns once the backend reports the new revision, so checks that follow see this state. The
    // number is new on each call, so an earlier state cannot end the wait.
    bool push(Link &link, const QJsonObject &state)
    {
        link.peer.pushState(++m_revision, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(), state));
        return QTest::qWaitFor([&] { return link.backend.stateRevision() == quint64(m_revision); }, FakeEnginePeer::kWaitMs);
    }

private slots:
    void initTestCase() { QVERIFY(prepareBackendHome(m_home)); }

    void connectingPreparesTheAvailableSoundsOnce()
    {
        storeSounds(3);
        // Removing the middle clip shows that the missing sound is skipped and the others keep
        // their ids: 0 and 2 are requested.
        QVERIFY(QFile::remove(clip(1)));
        Link link;
        QVERIFY(connectAndTakePrepares(link, {0, 2}));
        // A new connection: the engine already holds sound 0 as its file is now.
        link.peer.dropClient();
        // The loss of the old connection must be noticed before the next one is accepted.
        QTRY_VERIFY(!link.backend.connected());
        QVERIFY(link.peer.accept());
        // The record is in the first state of the new connection and its key is taken from the
        // file now, so sound 0 counts as held. Clip 1 is still missing, which leaves only sound 2.
        link.peer.pushState(1, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(), prepared({entry(0, clip(0), QStringLiteral("ready"), analysis(0.5))})));
        QTRY_VERIFY(link.backend.audioMutationsEnabled());
        // This exchange has to be finished before takePrepares() reads, because that accepts
        // nothing but prepare requests.
        QVERIFY(link.answerListRefresh());
        QVERIFY(takePrepares(link, {2}));
        // Later states of the same connection prepare nothing by themselves.
        QVERIFY(push(link, {}));
        QVERIFY(nothingMoreSent(link));
    }

    void arrivedAnalysesClearTheMark_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<QString>("playbackError");
        // The key of the sound's file is known once the test has written it.
        const QString path = clip(0);
        // Fixes the path and key to the sound's own file, so these rows differ only in id, status
        // and analysis.
        const auto current = [&](const QJsonValue &id, const QString &status, const QJsonObject &found = {}) {
            return entry(id, path, status, found, kCurrent);
        };
        QTest::newRow("ready") << current(0, QStringLiteral("ready"), analysis(0.3)) << false << QString();
        QTest::newRow("ready, id written as 0.0") << current(0.0, QStringLiteral("ready"), analysis(0.3)) << false << QString();
        QTest::newRow("unloaded") << current(0, QStringLiteral("unloaded"), analysis(0.3)) << false << QString();
        QTest::newRow("suggested gain 1") << current(0, QStringLiteral("ready"), analysis(1.0)) << false << QString();
        // A gain of exactly 1 is accepted, anything above it is not: the record is otherwise
        // valid, yet the mark stays.
        QTest::newRow("suggested gain 1.2") << current(0, QStringLiteral("ready"), analysis(1.2)) << true << QString();
        QTest::newRow("no analysis") << current(0, QStringLiteral("ready")) << true << QString();
        QTest::newRow("an older file") << entry(0, path, QStringLiteral("ready"), analysis(0.3), path + QStringLiteral("|1|1")) << true << QString();
        // The key is replaced by that of clip 0, so the path is the only mismatch.
        QTest::newRow("another path") << entry(0, clip(1), QStringLiteral("ready"), analysis(0.3), kCurrent) << true << QString();
        QTest::newRow("another id") << current(1, QStringLiteral("ready"), analysis(0.3)) << true << QString();
        QTest::newRow("preparing") << current(0, QStringLiteral("preparing"), analysis(0.3)) << true << QString();
        QTest::newRow("failed") << current(0, QStringLiteral("failed")) << false << QStringLiteral("音效解码失败");
        // A failure ends the waiting and shows its error even when its key is not the file's
        // present one, unlike a "ready" record.
        QTest::newRow("failed for an older file") << entry(0, path, QStringLiteral("failed"), {}, QStringLiteral("old")) << false
                                                  << QStringLiteral("音效解码失败");
    }

    void arrivedAnalysesClearTheMark()
    {
        QFETCH(QJsonObject, record);
        QFETCH(bool, pending);
        QFETCH(QString, playbackError);
        storeSounds(1);
        if (record.value(QStringLiteral("sourceKey")) == QJsonValue(kCurrent))
            record.insert(QStringLiteral("sourceKey"), fileKey(clip(0)));
        Link link;
        QVERIFY(connectAndTakePrepares(link, {0}));
        // Taken after the connection is set up, as is the spy, so that only the effect of the
        // pushed records is measured.
        const QByteArray before = storedLibrary();
        QSignalSpy changed(&link.backend, &Backend::effectsChanged);
        QVERIFY(push(link, prepared({record})));
        // The same record under a new revision must change nothing more: a cleared mark gives one
        // signal in total, not two.
        QVERIFY(push(link, prepared({record})));
        const QVariantMap item = link.backend.effects().first().toMap();
        QCOMPARE(item.value(QStringLiteral("analysisPending")).toBool(), pending);
        // The suggestion is not applied by itself.
        QCOMPARE(item.value(QStringLiteral("gain")).toDouble(), 0.8);
        QCOMPARE(link.backend.effectPlaybackError(), playbackError);
        // Stored once when the mark went, never when nothing changed.
        QCOMPARE(changed.count(), pending ? 0 : 1);
        QCOMPARE(storedLibrary() == before, pending);
        if (!pending)
            QCOMPARE(storedLibrary(), zolv::desktop::serializeSoundLibrary(link.backend.effects()));
    }

    void preparingSendsOnlyForAFileNotHeldAsItIsNow()
    {
        storeSounds(2);
        Link link;
        QVERIFY(connectAndTakePrepares(link, {0, 1}));
        QVERIFY(push(link, prepared({entry(0, clip(0), QStringLiteral("ready"), analysis(0.5)),
                                     entry(1, clip(1), QStringLiteral("failed"))})));
        link.backend.prepareEffect(0);
        // Neither 5 nor -1 is one of the two stored sounds. Such an index is ignored, and the
        // single marker below covers all three calls.
        link.backend.prepareEffect(5);
        link.backend.prepareEffect(-1);
        QVERIFY(nothingMoreSent(link));
        // A failed record does not hold the next request back.
        link.backend.prepareEffect(1);
        QVERIFY(takePrepares(link, {1}));
        // The file is rewritten: its record now describes an older file.
        QFile file(clip(0));
        // ReadWrite without Truncate keeps the content. Only the modification time moves, by 60 s,
        // and that alone makes the held record outdated.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        file.close();
        link.backend.prepareEffect(0);
        QVERIFY(takePrepares(link, {0}));
        // A deleted file is reported and not sent.
        QVERIFY(QFile::remove(clip(1)));
        // Cleared first, so the message checked below can only come from this call.
        link.backend.setError(QString());
        link.backend.prepareEffect(1);
        QCOMPARE(link.backend.error(), kMissing);
        QVERIFY(nothingMoreSent(link));
    }

    void withoutTheEngineNothingIsPrepared()
    {
        storeSounds(1);
        Backend backend;
        backend.prepareEffect(0);
        backend.prepareEffectHotkeys();
        QCOMPARE(backend.error(), QString());
    }

    void soundsWithSavedHotkeysArePrepared()
    {
        // The saved text is trimmed before it counts: " F7 " is a hotkey, a lone blank is none,
        // and sound 0 has no entry at all.
        storeSounds(3, {{QStringLiteral("hotkeys/effect2"), QStringLiteral(" F7 ")}, {QStringLiteral("hotkeys/effect1"), QStringLiteral(" ")}});
        Link link;
        QVERIFY(connectAndTakePrepares(link, {0, 1, 2}));
        // Failed records leave every sound open to a new request, so the hotkey alone decides
        // which is sent. Ready records would hold sound 2 back as well.
        QVERIFY(push(link, prepared({entry(0, clip(0), QStringLiteral("failed")), entry(1, clip(1), QStringLiteral("failed")),
                                     entry(2, clip(2), QStringLiteral("failed"))})));
        link.backend.prepareEffectHotkeys();
        QVERIFY(takePrepares(link, {2}));
    }

    void applyingTheAnalysisKeepsTheTrimRange()
    {
        storeSounds(1);
        Link link;
        QVERIFY(connectAndTakePrepares(link, {0}));
        link.backend.applyEffectAnalysis(0, true);
        QCOMPARE(link.backend.error(), kNoAnalysis);
        QVERIFY(push(link, prepared({entry(0, clip(0), QStringLiteral("ready"), analysis(0.4, 2.5), QStringLiteral("old"))})));
        link.backend.applyEffectAnalysis(0, false);
        QCOMPARE(link.backend.error(), kNoAnalysis);

        QVERIFY(push(link, prepared({entry(0, clip(0), QStringLiteral("ready"), analysis(0.4, 2.5))})));
        // The suggested start of 2.5 now lies behind the end of 2.0. The whole edit is refused, so
        // the gain of 0.4 is not taken either.
        link.backend.configureEffect(0, {{QStringLiteral("end"), 2.0}});
        const QVariantMap trimmed = link.backend.effects().first().toMap();
        link.backend.applyEffectAnalysis(0, true);
        QCOMPARE(link.backend.error(), kOutsideTrim);
        QCOMPARE(link.backend.effects().first().toMap(), trimmed);

        // An end of 0 sets no limit, so the same suggestion now goes through with both gain and
        // start.
        link.backend.configureEffect(0, {{QStringLiteral("end"), 0}});
        link.backend.applyEffectAnalysis(0, true);
        QCOMPARE(link.backend.error(), QString());
        const QVariantMap applied = link.backend.effects().first().toMap();
        QCOMPARE(applied.value(QStringLiteral("gain")).toDouble(), 0.4);
        QCOMPARE(applied.value(QStringLiteral("start")).toDouble(), 2.5);
        // Compared as a QVariant, so the entry must be present and false; a missing one would be
        // an invalid QVariant and fail.
        QCOMPARE(applied.value(QStringLiteral("analysisPending")), QVariant(false));

        // A suggestion out of range meets the edit's own check.
        QVERIFY(push(link, prepared({entry(0, clip(0), QStringLiteral("ready"), analysis(1.2, 0))})));
        // The record matches the file, so the refusal is not kNoAnalysis but the range message for
        // a gain of 1.2, and the gain applied before, 0.4, stays.
        link.backend.applyEffectAnalysis(0, false);
        QCOMPARE(link.backend.error(), QStringLiteral("音效参数类型或范围无效"));
        QCOMPARE(link.backend.effects().first().toMap().value(QStringLiteral("gain")).toDouble(), 0.4);
    }
};

} // namespace test_effect_preparation

// The Q_OBJECT class is defined in this .cpp, so its moc output has to be included below for the
// program to link.
QTEST_MAIN(test_effect_preparation::TestEffectPreparation)
#include "test_effect_preparation.moc"
