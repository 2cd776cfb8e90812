// The argument check of the sound-pad operations: the accepted keys and the per-mix sends, each
// refusal with its own text, and an absent "mixes" passing.

#include "apps/engine/commands/sound_effect_arguments.h"
#include "core/session/common/sound_effect_fields.h"

#include <QJsonArray>
#include <QTest>

#include <cmath>

namespace test_sound_effect_arguments {

using namespace zolv::engine;

namespace {

// Given for anything that isn't an object as well as for too many entries, so null, an array and
// six mixes all get this text.
const QString kTooMany = QStringLiteral("音效 mixes 需要最多 5 个混音组增益");
const QString kBadSend = QStringLiteral("音效 mixes 需要有效混音组 ID 和 0 至 1 的数值增益");
// Kept apart from kBadSend: this one is for control characters inside the id, while an empty,
// untrimmed or overlong id gets kBadSend.
const QString kBadId = QStringLiteral("音效 mixes 混音组 ID 无效");

// Numbers the ids because a QJsonObject holds one value per key; a repeated id would overwrite the
// last and the count would fall short.
QJsonObject sends(int count)
{
    QJsonObject mixes;
    for (int n = 0; n < count; ++n)
        mixes.insert(QStringLiteral("mix-%1").arg(n), 0.5);
    return mixes;
}

} // namespace

class TestSoundEffectArguments : public QObject
{
    Q_OBJECT

private slots:
    void mixGains_data()
    {
        QTest::addColumn<QJsonValue>("mixes");
        // Empty: accepted.
        QTest::addColumn<QString>("error");
        // Undefined is what QJsonObject::value() returns for a missing key, so it stands for a
        // request without "mixes". An explicit null is a different value and is refused below.
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << QString();
        QTest::newRow("live silent") << QJsonValue(QJsonObject{{"mix-live", 0}}) << QString();
        // -0.0 compares equal to 0, so it isn't below the range.
        QTest::newRow("minus zero") << QJsonValue(QJsonObject{{"mix-live", -0.0}}) << QString();
        QTest::newRow("full") << QJsonValue(QJsonObject{{"mix-live", 1}}) << QString();
        QTest::newRow("five mixes") << QJsonValue(sends(5)) << QString();
        // The longest id accepted; the row with 97 characters shows the next length being refused.
        QTest::newRow("id of 96") << QJsonValue(QJsonObject{{QString(96, QLatin1Char('m')), 0.5}}) << QString();
        QTest::newRow("empty object") << QJsonValue(QJsonObject()) << QString();
        QTest::newRow("six mixes") << QJsonValue(sends(6)) << kTooMany;
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << kTooMany;
        QTest::newRow("array") << QJsonValue(QJsonArray{0.5}) << kTooMany;
        QTest::newRow("above one") << QJsonValue(QJsonObject{{"mix-live", 1.5}}) << kBadSend;
        QTest::newRow("negative") << QJsonValue(QJsonObject{{"mix-live", -0.1}}) << kBadSend;
        QTest::newRow("text gain") << QJsonValue(QJsonObject{{"mix-live", "0.5"}}) << kBadSend;
        // The leading space is refused, not trimmed away, so an id is never changed on the way in.
        QTest::newRow("untrimmed id") << QJsonValue(QJsonObject{{" mix-live", 0.5}}) << kBadSend;
        QTest::newRow("empty id") << QJsonValue(QJsonObject{{"", 0.5}}) << kBadSend;
        QTest::newRow("id of 97") << QJsonValue(QJsonObject{{QString(97, QLatin1Char('m')), 0.5}}) << kBadSend;
        QTest::newRow("control in id") << QJsonValue(QJsonObject{{QStringLiteral("mix\u0001live"), 0.5}}) << kBadId;
        // The NUL goes in as a QChar between the two halves, so the id really has eight characters
        // and isn't cut off after "mix".
        QTest::newRow("nul in id") << QJsonValue(QJsonObject{{QString(QStringLiteral("mix")) + QChar(0) + QStringLiteral("live"), 0.5}})
                                   << kBadId;
        // The id's characters are judged first: before its trim and the send's range.
        QTest::newRow("control id, bad gain") << QJsonValue(QJsonObject{{QStringLiteral("mix\u0001live"), 2}}) << kBadId;
        // A tab is white space too, so trimming would leave an empty id and kBadSend. Getting
        // kBadId shows that the control character is judged first.
        QTest::newRow("tab id") << QJsonValue(QJsonObject{{QStringLiteral("\t"), 0.5}}) << kBadId;
    }

    void mixGains()
    {
        QFETCH(QJsonValue, mixes);
        QFETCH(QString, error);
        // A marker text, so the test can tell that an accepted value leaves the error string alone
        // instead of clearing it.
        QString text = QStringLiteral("untouched");
        QCOMPARE(zolv::session::parseSoundEffectMixGains(mixes, text), error.isEmpty());
        QCOMPARE(text, error.isEmpty() ? QStringLiteral("untouched") : error);
    }

    void argumentKeys_data()
    {
        QTest::addColumn<QJsonObject>("args");
        // Empty: the operation goes on.
        QTest::addColumn<QString>("error");
        QTest::newRow("none") << QJsonObject() << QString();
        QJsonObject every;
        for (const char *key : {"id", "path", "gain", "monitor", "live", "preview", "loop", "action", "start", "end",
                                "fadeInMs", "fadeOutMs"})
            every.insert(QLatin1String(key), 0);
        every.insert(QStringLiteral("mixes"), QJsonObject{{"mix-live", 0.25}});
        // Only the keys and "mixes" are judged here; the values belong to each operation.
        QTest::newRow("every key") << every << QString();
        QTest::newRow("unknown key") << QJsonObject{{"id", 1}, {"volume", 1}} << QStringLiteral("不支持的音效参数：volume");
        // QJsonObject keeps its keys sorted, so "alpha" is met first although "zeta" is written
        // first here.
        QTest::newRow("first unknown key in key order") << QJsonObject{{"zeta", 1}, {"alpha", 1}} << QStringLiteral("不支持的音效参数：alpha");
        QTest::newRow("case counts") << QJsonObject{{"Path", "a"}} << QStringLiteral("不支持的音效参数：Path");
        // Both parts are wrong, since 3 isn't an object, and the reply names the unknown key.
        QTest::newRow("keys before mixes") << QJsonObject{{"mixes", 3}, {"x", 1}} << QStringLiteral("不支持的音效参数：x");
        QTest::newRow("bad mixes") << QJsonObject{{"mixes", sends(6)}} << kTooMany;
    }

    void argumentKeys()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        // An empty optional lets the operation go on; a filled one is the complete reply to send
        // back.
        const std::optional<QJsonObject> refusal = checkSoundEffectArguments(args);
        if (error.isEmpty()) {
            QVERIFY(!refusal);
        } else {
            // QVERIFY returns from the test when it fails, so the dereference below is never
            // reached with an empty optional.
            QVERIFY(refusal);
            // The whole object is compared, so an extra field in the reply would fail too. The
            // parentheses keep the macro from splitting the braced list at its commas.
            QCOMPARE(*refusal, (QJsonObject{{"ok", false}, {"error", error}}));
        }
    }
};

} // namespace test_sound_effect_arguments

QTEST_GUILESS_MAIN(test_sound_effect_arguments::TestSoundEffectArguments)
#include "test_sound_effect_arguments.moc"
