// "effectProposal"'s check and edit of the working document (applyAnalysisResult): one table of the
// argument, revision, owner, routing, module and lock rules, each row against a document whose
// channel, send and mix carry effects of every kind the rules tell apart; then what a success
// writes (the values merged, nothing else, an owned equaliser losing its record).

#include "apps/engine/tuning/control/analysis_result.h"

#include "core/session/document/default_session_document.h"
#include "core/session/document/eq_ownership.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/effects/effect_record.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <functional>

namespace test_analysis_result {

using zolv::engine::applyAnalysisResult;

namespace {

// Passed to applyAnalysisResult as the session's current revision. Proposals carry it as a JSON
// number, so it must stay small enough for a double to hold exactly.
constexpr quint64 kRevision = 12;
// Has to equal the id the default session gives the microphone's channel. withEffects returns its
// input unchanged when no owner matches, so another id would leave the channel without its test
// effects.
const QString kChannel = QStringLiteral("channel-mic");
const QString kSource = QStringLiteral("source-mic");

QJsonObject effect(const QString &id, const QString &type)
{
    return zolv::session::makeEffectRecord(id, type);
}

// Takes the array by value and returns the edited copy. The effects list of a matching owner is
// replaced whole, not appended to; owners that `which` rejects pass through as they are.
QJsonArray withEffects(QJsonArray owners, const std::function<bool(const QJsonObject &)> &which, const QJsonArray &effects)
{
    for (int i = 0; i < owners.size(); ++i) {
        QJsonObject owner = owners.at(i).toObject();
        if (which(owner)) {
            owner.insert(QStringLiteral("effects"), effects);
            // toObject() gives a copy, so the edited owner has to be put back or the insert would
            // be lost.
            owners.replace(i, owner);
        }
    }
    return owners;
}

// Finds a send by its channel and mix together, because the tests don't spell out send ids; sendId
// relies on this to look them up.
bool isMicSend(const QJsonObject &send, const QString &mixId)
{
    return send.value(QStringLiteral("channelId")).toString() == kChannel && send.value(QStringLiteral("mixId")).toString() == mixId;
}

// The default session with effects on the microphone's channel (a compressor, a locked compressor,
// an eight-band and an owned LSP equaliser), on its send into the live mix and on that mix; the
// monitor send is off, and the capture mix (which no microphone send reaches) excludes the microphone.
const QJsonObject &document()
{
    // Built once, by a lambda run on the first call, and shared from then on. Tests copy it before
    // editing and compare the copy against it afterwards, so it must stay constant.
    static const QJsonObject made = [] {
        QJsonObject document = zolv::session::defaultSessionDocument();
        QJsonObject locked = effect(QStringLiteral("locked"), QStringLiteral("compressor"));
        // Saves a lock on ratio alone. A proposal that sets ratio here is refused, while one that
        // sets thresholdDb goes through; both tables use this effect.
        locked.insert(QStringLiteral("lockedParameterIds"), QJsonArray{QStringLiteral("ratio")});
        // Gives the equaliser its ownership record before normalisation;
        // anOwnedEqualiserLosesItsRecord first checks that the record still holds in the finished
        // document.
        const QJsonObject owned =
            zolv::session::makeEqOwnership(effect(QStringLiteral("owned"), QStringLiteral("oss.equalizer")),
                                           QStringLiteral("smartTuning"), false);
        document.insert(QStringLiteral("channels"),
                        withEffects(document.value(QStringLiteral("channels")).toArray(),
                                    [](const QJsonObject &c) { return c.value(QStringLiteral("id")).toString() == kChannel; },
                                    QJsonArray{effect(QStringLiteral("comp"), QStringLiteral("compressor")), locked,
                                               effect(QStringLiteral("eq8"), QStringLiteral("free.equalizer8")), owned}));
        QJsonArray sends = withEffects(document.value(QStringLiteral("sends")).toArray(),
                                       [](const QJsonObject &s) { return isMicSend(s, QStringLiteral("mix-live")); },
                                       QJsonArray{effect(QStringLiteral("send-comp"), QStringLiteral("compressor"))});
        // Starts from the array the previous call returned. Reading the sends from the document
        // again would drop send-comp.
        sends = withEffects(sends, [](const QJsonObject &s) { return isMicSend(s, QStringLiteral("mix-monitor")); },
                            QJsonArray{effect(QStringLiteral("off-comp"), QStringLiteral("compressor"))});
        for (int i = 0; i < sends.size(); ++i) {
            QJsonObject send = sends.at(i).toObject();
            if (isMicSend(send, QStringLiteral("mix-monitor"))) {
                // Cuts the microphone off from the monitor mix. That makes two routing rows:
                // off-comp sits on the disabled send itself, monitor-comp on the mix behind it.
                send.insert(QStringLiteral("enabled"), false);
                sends.replace(i, send);
            }
        }
        document.insert(QStringLiteral("sends"), sends);
        QJsonArray mixes = withEffects(document.value(QStringLiteral("mixes")).toArray(),
                                       [](const QJsonObject &m) { return m.value(QStringLiteral("id")).toString() == QLatin1String("mix-live"); },
                                       QJsonArray{effect(QStringLiteral("live-comp"), QStringLiteral("compressor"))});
        mixes = withEffects(mixes, [](const QJsonObject &m) { return m.value(QStringLiteral("id")).toString() == QLatin1String("mix-monitor"); },
                            QJsonArray{effect(QStringLiteral("monitor-comp"), QStringLiteral("compressor"))});
        mixes = withEffects(mixes, [](const QJsonObject &m) { return m.value(QStringLiteral("id")).toString() == QLatin1String("mix-capture"); },
                            QJsonArray{effect(QStringLiteral("capture-comp"), QStringLiteral("compressor"))});
        for (int i = 0; i < mixes.size(); ++i) {
            QJsonObject mix = mixes.at(i).toObject();
            if (mix.value(QStringLiteral("id")).toString() == QLatin1String("mix-capture")) {
                // Replaces whatever exclusion list the mix had, so the microphone is the one
                // source it excludes.
                mix.insert(QStringLiteral("excludedSourceIds"), QJsonArray{kSource});
                mixes.replace(i, mix);
            }
        }
        document.insert(QStringLiteral("mixes"), mixes);
        QJsonObject normalised;
        QString error;
        // Tests work on the normalised output, not on the object assembled above. A refusal ends
        // the program, since no row means anything without this document.
        if (!zolv::session::normalizeSessionDocument(normalised, document, error))
            qFatal("test document refused: %s", qPrintable(error));
        return normalised;
    }();
    return made;
}

// Reads the id from the finished document, so the rows follow whatever id the send has there. With
// no such send the result is an empty string.
QString sendId(const QString &mixId)
{
    for (const QJsonValue &send : document().value(QStringLiteral("sends")).toArray()) {
        if (isMicSend(send.toObject(), mixId))
            return send.toObject().value(QStringLiteral("id")).toString();
    }
    return {};
}

// The defaults form a proposal that succeeds: thresholdDb -31.5 for comp on the microphone's
// channel. Refusal rows start from it and break one rule, so the expected text can be tied to that
// rule.
QJsonObject proposal(const QString &ownerType = QStringLiteral("channel"), const QString &ownerId = kChannel,
                     const QString &id = QStringLiteral("comp"), const QJsonObject &parameters = {{"thresholdDb", -31.5}})
{
    // These seven members are the whole permitted set: the tables refuse a proposal with one
    // missing as well as one with an eighth. The cast is needed because QJsonValue has no unsigned
    // 64-bit constructor.
    return {{QStringLiteral("baseRevision"), double(kRevision)}, {QStringLiteral("ownerType"), ownerType},
            {QStringLiteral("ownerId"), ownerId},                {QStringLiteral("sourceId"), kSource},
            {QStringLiteral("id"), id},                          {QStringLiteral("parameters"), parameters},
            {QStringLiteral("lockedParameterIds"), QJsonArray()}};
}

// Edits its own copy, so `base` can serve many rows. An undefined value means the member is
// absent, which lets one helper build both missing-member and wrong-value rows.
QJsonObject with(QJsonObject args, const QString &key, const QJsonValue &value)
{
    if (value.isUndefined())
        args.remove(key);
    else
        args.insert(key, value);
    return args;
}

// Returns the first match across the three collections. The ids given in document() differ from
// one another, so the search order does not matter for them; an unknown id gives an empty object.
QJsonObject effectIn(const QJsonObject &document, const QString &id)
{
    for (const char *collection : {"channels", "sends", "mixes"}) {
        for (const QJsonValue &owner : document.value(QLatin1String(collection)).toArray()) {
            for (const QJsonValue &entry : owner.toObject().value(QStringLiteral("effects")).toArray()) {
                if (entry.toObject().value(QStringLiteral("id")).toString() == id)
                    return entry.toObject();
            }
        }
    }
    return {};
}

} // namespace

// Qt Test runs each private slot as a test and pairs it with the slot of the same name ending in
// _data, calling it once per row.
class TestAnalysisResult : public QObject
{
    Q_OBJECT

private slots:
    void refusalsLeaveTheDocument_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        const QJsonObject base = proposal();
        const QJsonValue none(QJsonValue::Undefined);
        QTest::newRow("no lock list") << with(base, "lockedParameterIds", none) << "对象缺少必需字段";
        QTest::newRow("eighth member") << with(base, "extra", 1) << "未知字段：extra";
        // The revision must be a whole number from 1 to 2^53 - 1. At 2^53 a double can no longer
        // tell neighbours apart, as 2^53 + 1 rounds to the same value; the success table accepts
        // 9007199254740991.
        QTest::newRow("revision 0") << with(base, "baseRevision", 0) << "数值类型或范围无效";
        QTest::newRow("revision 1.5") << with(base, "baseRevision", 1.5) << "数值类型或范围无效";
        QTest::newRow("revision 2^53") << with(base, "baseRevision", 9007199254740992.0) << "数值类型或范围无效";
        QTest::newRow("revision as text") << with(base, "baseRevision", "12") << "数值类型或范围无效";
        // 13 against a current 12 is a valid number, so it gets the stale text and not the range
        // one. Being ahead is refused too: the revisions must be equal.
        QTest::newRow("stale revision") << with(base, "baseRevision", double(kRevision + 1)) << "分析结果已过期，请重新分析";
        QTest::newRow("blank owner id") << with(base, "ownerId", "  ") << "文字字段无效或过长";
        QTest::newRow("long effect id") << with(base, "id", QString(97, QLatin1Char('e'))) << "文字字段无效或过长";
        QTest::newRow("empty parameters") << with(base, "parameters", QJsonObject()) << "分析参数或用户锁定列表无效";
        QJsonArray many;
        // The keys k0 to k256 are all different, so the row cannot be refused for repetition; the
        // expected text is the one for an invalid list.
        for (int i = 0; i < 257; ++i)
            many.append(QStringLiteral("k%1").arg(i));
        QTest::newRow("257 locks") << with(base, "lockedParameterIds", many) << "分析参数或用户锁定列表无效";
        // The source exists, yet a source is not accepted as an owner and gets the same text as a
        // missing one.
        QTest::newRow("source owner") << proposal("source", kSource) << "分析音源或目标已移除";
        QTest::newRow("missing owner") << proposal("channel", "channel-gone") << "分析音源或目标已移除";
        QTest::newRow("missing source") << with(base, "sourceId", "source-gone") << "分析音源或目标已移除";
        // Both the mix and comp exist, but comp belongs to the channel, so an effect has to be
        // found within the owner named, not just somewhere in the document.
        QTest::newRow("effect of another owner") << proposal("mix", "mix-live", "comp") << "分析效果器实例不属于指定目标";
        QTest::newRow("effect of another channel") << proposal("channel", "channel-music", "comp")
                                                    << "分析效果器实例不属于指定目标";
        // Here the effect does belong to the owner named, so the refusal comes from routing and
        // not from membership.
        QTest::newRow("disabled send") << proposal("send", sendId("mix-monitor"), "off-comp") << "分析音源不在目标的当前路由中";
        QTest::newRow("mix behind a disabled send") << proposal("mix", "mix-monitor", "monitor-comp") << "分析音源不在目标的当前路由中";
        QTest::newRow("excluded source") << proposal("mix", "mix-capture", "capture-comp") << "分析音源不在目标的当前路由中";
        QTest::newRow("eight-band equaliser") << proposal("channel", kChannel, "eq8", {{"eqDb", QJsonArray{1, 0, 0, 0, 0, 0, 0, 0}}})
                                              << "此模块尚未接入自动参数事务";
        // The compressor itself is accepted for tuning; it is this one key that is refused.
        QTest::newRow("sidechain") << proposal("channel", kChannel, "comp", {{"sidechainChannelId", "channel-music"}})
                                   << "自动分析不能修改侧链路由";
        QTest::newRow("unknown lock") << with(base, "lockedParameterIds", QJsonArray{"noSuchKey"}) << "用户锁定参数标识无效或重复";
        QTest::newRow("lock twice") << with(base, "lockedParameterIds", QJsonArray{"ratio", "ratio"}) << "用户锁定参数标识无效或重复";
        // Locking ratio is harmless as the result leaves it alone; thresholdDb is both locked and
        // set, and that overlap causes the refusal.
        QTest::newRow("lock set by the result") << with(base, "lockedParameterIds", QJsonArray{"ratio", "thresholdDb"})
                                                << "分析结果包含用户锁定参数";
        // The proposal's own lock list is empty. The lock comes from the effect's saved
        // lockedParameterIds, and the differing text shows which of the two lists stopped the
        // result.
        QTest::newRow("saved lock") << proposal("channel", kChannel, "locked", {{"ratio", 3.0}})
                                    << "分析结果包含已保存的用户锁定参数";
    }
    void refusalsLeaveTheDocument()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        QJsonObject working = document();
        QString reason;
        QVERIFY(!applyAnalysisResult(working, args, kRevision, reason));
        QCOMPARE(reason, error);
        // Compares the whole document, so a refusal that came after a partial edit would show up
        // here.
        QCOMPARE(working, document());
    }

    // A success merges the values into the effect named and changes nothing else.
    void aResultIsMergedIntoItsEffect_data()
    {
        QTest::addColumn<QJsonObject>("args");
        // The current revision is a column because the largest-revision row needs the session to
        // be at that same revision; otherwise it would be refused as stale.
        QTest::addColumn<quint64>("revision");
        QTest::addColumn<QString>("effectId");
        QTest::newRow("channel") << proposal() << kRevision << "comp";
        QTest::newRow("send") << proposal("send", sendId("mix-live"), "send-comp") << kRevision << "send-comp";
        QTest::newRow("mix") << proposal("mix", "mix-live", "live-comp") << kRevision << "live-comp";
        // A lock in the proposal blocks only the key it names: ratio is locked, thresholdDb is
        // still written.
        QTest::newRow("a lock elsewhere") << with(proposal(), "lockedParameterIds", QJsonArray{"ratio"}) << kRevision << "comp";
        QTest::newRow("locked compressor, free key") << proposal("channel", kChannel, "locked") << kRevision << "locked";
        QTest::newRow("largest revision") << with(proposal(), "baseRevision", 9007199254740991.0) << quint64(9007199254740991ull)
                                          << "comp";
    }
    void aResultIsMergedIntoItsEffect()
    {
        QFETCH(QJsonObject, args);
        QFETCH(quint64, revision);
        QFETCH(QString, effectId);
        QJsonObject working = document();
        QString error;
        QVERIFY2(applyAnalysisResult(working, args, revision, error), qPrintable(error));
        const QJsonObject before = effectIn(document(), effectId);
        const QJsonObject after = effectIn(working, effectId);
        QCOMPARE(after.value(QStringLiteral("parameters")).toObject().value(QStringLiteral("thresholdDb")).toDouble(), -31.5);
        // Every other parameter keeps its value.
        QJsonObject parameters = after.value(QStringLiteral("parameters")).toObject();
        // Puts the old threshold back into the new parameters. If the two sets are then equal, no
        // other key was added, dropped or changed.
        parameters.insert(QStringLiteral("thresholdDb"), before.value(QStringLiteral("parameters")).toObject().value(QStringLiteral("thresholdDb")));
        QCOMPARE(parameters, before.value(QStringLiteral("parameters")).toObject());
        // The rest of the document is as it was.
        QJsonObject restored = working;
        // Undoes the edit with a second proposal carrying the old threshold. The same revision
        // passes again because the caller supplies it and the test does not advance it. Equality
        // with document() then shows that nothing outside the threshold was touched.
        QVERIFY(applyAnalysisResult(restored, with(args, "parameters", QJsonObject{{"thresholdDb", before.value("parameters").toObject().value("thresholdDb")}}),
                                    revision, error));
        QCOMPARE(restored, document());
    }

    // The owned LSP equaliser, retuned by an analysis, is the user's afterwards.
    void anOwnedEqualiserLosesItsRecord()
    {
        // Checks the starting point: without a valid record here, its absence at the end would
        // prove nothing.
        QVERIFY(zolv::session::eqOwnershipHolds(effectIn(document(), QStringLiteral("owned"))));
        QJsonObject working = document();
        QString error;
        QVERIFY2(applyAnalysisResult(working, proposal("channel", kChannel, "owned", {{"g_0", 1.5}}), kRevision, error),
                 qPrintable(error));
        const QJsonObject owned = effectIn(working, QStringLiteral("owned"));
        QCOMPARE(owned.value(QStringLiteral("parameters")).toObject().value(QStringLiteral("g_0")).toDouble(), 1.5);
        // The key itself must be gone, not merely hold an empty record.
        QVERIFY(!owned.contains(QStringLiteral("eqOwnership")));
    }
};

} // namespace test_analysis_result

// Generates a main() with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(test_analysis_result::TestAnalysisResult)
#include "test_analysis_result.moc"
