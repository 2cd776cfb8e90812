/*
 * Runs the effect.* operations of applySessionOperation on session documents and compares the
 * whole resulting JSON or the exact refusal message. Most cases are table rows: operations_data
 * builds each expected document by editing a shared base with the path helpers, and
 * checkOperationRow applies the request and compares. The remaining tests cover what a single row
 * cannot show: that generated ids differ, that an owned equaliser is paused and resumed over a
 * sequence of edits to one document, and that copying leaves its neighbours untouched.
 */
#include "session_operation_fixture.h"

#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_catalog.h"
#include "core/session/effects/effect_record.h"
#include "core/session/document/eq_ownership.h"
#include "core/session/document/session_operations.h"
#include "core/session/document/session_records.h"

#include <QTest>

namespace test_effect_chain_operations {

using namespace zolv::session;
using fixture::json;
using fixture::with;
using fixture::without;

namespace {

QJsonObject record(const char *id, const char *type)
{
    return makeEffectRecord(QLatin1StringView(id), QLatin1StringView(type));
}

// Returns the effect with an eqOwnership member for the given origin. Tests use it to tell
// automatically tuned equalisers from plain ones made by record() alone.
QJsonObject owned(QJsonObject effect, const char *origin = "smartTuning")
{
    return makeEqOwnership(effect, QLatin1StringView(origin), false);
}

// The default document with a chain on the microphone channel and one on the music channel.
QJsonObject chainDocument()
{
    // Both chains hold three effects, which fixes the index limits in the table. channels/0 is
    // addressed in requests as channel-mic and channels/1 as channel-music. Only fx-eq8 carries
    // ownership.
    QJsonObject document = defaultSessionDocument();
    document = with(document, "channels/0/effects",
                    QJsonArray{record("fx-input", "free.input"), record("fx-eq", "equalizer"), record("fx-reverb", "reverb")});
    return with(document, "channels/1/effects",
                QJsonArray{record("fx-denoise", "denoise"), owned(record("fx-eq8", "free.equalizer8"), "factory"),
                           record("fx-comp", "compressor")});
}

QJsonObject request(const char *text)
{
    return json(text).toObject();
}

// Builds the expected flat form from the ordinary record, so the parameters not named here keep
// their defaults. The three arrays have one entry for each of the eight bands.
QJsonObject flatEqualizer(const char *id)
{
    QJsonObject effect = record(id, "free.equalizer8");
    QJsonObject parameters = effect.value("parameters").toObject();
    parameters.insert("eqType", QJsonArray{0, 0, 0, 0, 0, 0, 0, 0});
    parameters.insert("eqDb", QJsonArray{0, 0, 0, 0, 0, 0, 0, 0});
    parameters.insert("eqBandEnabled", QJsonArray{true, true, true, true, true, true, true, true});
    // toObject() gave a copy, so the edited parameters have to be stored back or the effect would
    // keep its defaults.
    effect.insert("parameters", parameters);
    return effect;
}

// A path that leads nowhere yields an empty array, not an error, so a mistyped path looks like an
// empty chain.
QJsonArray chainAt(const QJsonObject &document, const QString &path)
{
    return fixture::valueAt(document, path).toArray();
}

// The chain is taken by value, so the caller's array stays as it was and mic and music can serve
// many rows. The index may equal the size, which appends.
QJsonArray inserted(QJsonArray chain, qsizetype index, const QJsonObject &effect)
{
    chain.insert(index, effect);
    return chain;
}

} // namespace

class TestEffectChainOperations : public QObject
{
    Q_OBJECT

private slots:
    void operations_data();
    void operations();
    void addedEffectIdIsFresh();
    void equaliserPausesWithMatcher();
    void copiesKeepTheChainAsItIs_data();
    void copiesKeepTheChainAsItIs();
};

void TestEffectChainOperations::operations_data()
{
    fixture::addOperationColumns();

    const QJsonObject base = chainDocument();
    const QJsonArray mic = chainAt(base, "channels/0/effects");
    const QJsonArray music = chainAt(base, "channels/1/effects");
    // Refusal rows start from base and leave the expected document empty. The non-empty message is
    // what sends checkOperationRow down its refusal branch, which also checks that the document
    // did not change.
    const auto refuse = [&](const char *name, const QString &operation, const char *text, const QString &message) {
        QTest::newRow(name) << base << operation << request(text) << QJsonObject() << message;
    };
    // The null message selects the success branch. A default argument cannot use the local
    // variable base, so the document is built again; it must equal base, because the expected
    // documents are derived from base.
    const auto accept = [&](const char *name, const QString &operation, const QJsonObject &body,
                            const QJsonObject &expected, const QJsonObject &document = chainDocument()) {
        QTest::newRow(name) << document << operation << body << expected << QString();
    };

    // The common front, in its order.
    refuse("key outside the nine", "effect.add", R"({"ownerType": "channel", "ownerId": "channel-mic", "item": {}, "extra": 1})",
           QStringLiteral("未知字段：extra"));
    refuse("owner id not a text", "effect.add", R"({"ownerType": "channel", "ownerId": 3, "item": {}})",
           QStringLiteral("效果操作缺少所属对象"));
    refuse("owner type missing", "effect.remove", R"({"ownerId": "channel-mic", "id": "fx-eq"})",
           QStringLiteral("效果操作缺少所属对象"));
    refuse("unknown effect action", "effect.replace", R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-eq"})",
           QStringLiteral("未知效果操作"));
    // The key id is valid for other effect operations, yet add refuses it with the message used
    // for unknown keys: the accepted keys depend on the operation.
    refuse("add with an id", "effect.add", R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-eq", "item": {}})",
           QStringLiteral("未知字段：id"));
    refuse("update without patch", "effect.update", R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-eq"})",
           QStringLiteral("对象缺少必需字段"));
    refuse("duplicate without new id", "effect.duplicate", R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-eq"})",
           QStringLiteral("对象缺少必需字段"));
    refuse("source owner", "effect.add", R"({"ownerType": "source", "ownerId": "source-mic", "item": {}})",
           QStringLiteral("效果所属对象无效"));
    // Requests name the owner kind in the singular, although the document's own arrays are called
    // channels, sends and mixes.
    refuse("plural owner", "effect.add", R"({"ownerType": "channels", "ownerId": "channel-mic", "item": {}})",
           QStringLiteral("效果所属对象无效"));
    // The kind is valid and only the id is unknown, which gives a different message from an
    // invalid kind.
    refuse("missing owner", "effect.add", R"({"ownerType": "mix", "ownerId": "mix-x", "item": {}})",
           QStringLiteral("效果所属对象不存在"));

    // Add.
    refuse("add without item", "effect.add", R"({"ownerType": "channel", "ownerId": "channel-mic"})",
           QStringLiteral("添加效果需要 item"));
    // An empty eqOwnership object is enough for the refusal, so the presence of the key counts and
    // not its content.
    refuse("add granting ownership", "effect.add",
           R"({"ownerType": "channel", "ownerId": "channel-mic", "item": {"type": "equalizer", "eqOwnership": {}}})",
           QStringLiteral("手动添加效果不能授予自动调音所有权"));
    refuse("add pitch", "effect.add", R"({"ownerType": "channel", "ownerId": "channel-mic", "item": {"type": "pitch"}})",
           QStringLiteral("修音功能已移除"));
    refuse("add an unregistered package effect", "effect.add",
           R"({"ownerType": "channel", "ownerId": "channel-mic", "item": {"type": "free.missing"}})",
           QStringLiteral("尚未注册的效果不能新建"));
    // With three effects in the chain an add may use indexes 0 to 3, where 3 appends; 4 is the
    // first one out of range.
    refuse("add past the end", "effect.add",
           R"({"ownerType": "channel", "ownerId": "channel-mic", "item": {}, "index": 4})",
           QStringLiteral("数值类型或范围无效"));
    // A null index is not treated as an absent one: leaving the key out selects placement by
    // stage, while null is refused.
    refuse("add at a null index", "effect.add",
           R"({"ownerType": "channel", "ownerId": "channel-mic", "item": {}, "index": null})",
           QStringLiteral("数值类型或范围无效"));

    // Placement by chain stage: after every effect of the same or a lower stage.
    accept("gain without type goes first", "effect.add", request(R"({"ownerType": "channel", "ownerId": "channel-mic", "item": {}})"),
           with(base, "channels/0/effects", inserted(mic, 1, record("effect-new", "gain"))));
    // The microphone chain is input, equaliser, reverb. The compressor passes the first two and
    // stops before the reverb, so it lands at index 2.
    accept("compressor between equaliser and reverb", "effect.add",
           request(R"({"ownerType": "channel", "ownerId": "channel-mic", "item": {"type": "oss.compressor"}})"),
           with(base, "channels/0/effects", inserted(mic, 2, record("effect-new", "oss.compressor"))));
    // An effect of equal stage goes behind those already there, so the new equaliser takes index
    // 2, after fx-eq.
    accept("second equaliser after the first", "effect.add",
           request(R"({"ownerType": "channel", "ownerId": "channel-mic", "item": {"type": "equalizer"}})"),
           with(base, "channels/0/effects", inserted(mic, 2, record("effect-new", "equalizer"))));
    accept("voice at the end", "effect.add",
           request(R"({"ownerType": "channel", "ownerId": "channel-mic", "item": {"type": "voice"}})"),
           with(base, "channels/0/effects", inserted(mic, 3, record("effect-new", "voice"))));
    // The existing equaliser is of another type, free.equalizer8, but counts as the same stage, so
    // the new one follows it at index 2.
    accept("equaliser between denoise and compressor", "effect.add",
           request(R"({"ownerType": "channel", "ownerId": "channel-music", "item": {"type": "oss.equalizer"}})"),
           with(base, "channels/1/effects", inserted(music, 2, record("effect-new", "oss.equalizer"))));
    // An explicit index overrides the stage order: the same gain effect lands at 1 when no index
    // is given, but here it stays at 3, behind the reverb.
    accept("explicit index at the end", "effect.add",
           request(R"({"ownerType": "channel", "ownerId": "channel-mic", "item": {"type": "gain"}, "index": 3})"),
           with(base, "channels/0/effects", inserted(mic, 3, record("effect-new", "gain"))));
    // Only ratio differs from the default parameters, and enabled is taken from the item. The
    // send's chain is empty beforehand, so the result holds one effect.
    accept("given parameters complete the defaults", "effect.add",
           request(R"({"ownerType": "send", "ownerId": "send-music-live",
                       "item": {"type": "compressor", "enabled": false, "parameters": {"ratio": 4}}})"),
           with(base, "sends/5/effects",
                QJsonArray{with(with(record("effect-new", "compressor"), "parameters/ratio", 4), "enabled", false)}));

    // A free equaliser starts flat except on a channel of the microphone alone.
    accept("free equaliser on a send", "effect.add",
           request(R"({"ownerType": "send", "ownerId": "send-mic-live", "item": {"type": "free.equalizer8"}})"),
           with(base, "sends/4/effects", QJsonArray{flatEqualizer("effect-new"), chainAt(base, "sends/4/effects").at(0)}));
    // This is the exception: the expected effect is the plain record with its default curve, not
    // flatEqualizer.
    accept("free equaliser on the microphone", "effect.add",
           request(R"({"ownerType": "channel", "ownerId": "channel-mic", "item": {"type": "free.equalizer8"}})"),
           with(base, "channels/0/effects", inserted(mic, 2, record("effect-new", "free.equalizer8"))));
    // The guest source is marked as a microphone too, so the next case shows that a second source
    // is enough to get the flat start, whatever its kind.
    QJsonObject guest = makeSourceRecord("source-guest", "嘉宾");
    guest.insert("microphone", true);
    // The step "-" appends the guest to the sources before the channel refers to it by id. with()
    // returns an edited copy, so base is untouched for later rows.
    const QJsonObject twoSources =
        with(with(base, "sources/-", guest), "channels/0/sourceIds", QJsonArray{"source-mic", "source-guest"});
    accept("free equaliser on a channel of two sources", "effect.add",
           request(R"({"ownerType": "channel", "ownerId": "channel-mic", "item": {"type": "free.equalizer8"}})"),
           with(twoSources, "channels/0/effects", inserted(mic, 2, flatEqualizer("effect-new"))), twoSources);

    // Update.
    refuse("update of a missing effect", "effect.update",
           R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-x", "patch": {}})",
           QStringLiteral("效果实例或 patch 无效"));
    refuse("patch naming the type", "effect.update",
           R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-eq", "patch": {"type": "compressor"}})",
           QStringLiteral("不能修改效果标识、类型或来源所有权"));
    // The value is null, yet the patch is refused, since naming the key is already an attempt to
    // change ownership.
    refuse("patch granting ownership", "effect.update",
           R"({"ownerType": "channel", "ownerId": "channel-music", "id": "fx-eq8", "patch": {"eqOwnership": null}})",
           QStringLiteral("不能修改效果标识、类型或来源所有权"));
    accept("empty patch keeps ownership", "effect.update",
           request(R"({"ownerType": "channel", "ownerId": "channel-music", "id": "fx-eq8", "patch": {}})"), base);
    // The expected document differs from base only by the missing eqOwnership, so enabled was
    // already true. A patch that sets the same value still counts as an edit, unlike the empty
    // patch above.
    accept("any edit ends ownership", "effect.update",
           request(R"({"ownerType": "channel", "ownerId": "channel-music", "id": "fx-eq8", "patch": {"enabled": true}})"),
           without(base, "channels/1/effects/1/eqOwnership"));
    // The patch's parameters are merged key by key: ratio becomes 3 and the compressor's other
    // parameters stay.
    accept("parameters merged", "effect.update",
           request(R"({"ownerType": "channel", "ownerId": "channel-music", "id": "fx-comp", "patch": {"parameters": {"ratio": 3}}})"),
           with(base, "channels/1/effects/2/parameters/ratio", 3));
    refuse("merged parameters still checked", "effect.update",
           R"({"ownerType": "channel", "ownerId": "channel-music", "id": "fx-comp", "patch": {"parameters": {"unknown": 3}}})",
           QStringLiteral("效果器参数必须完整且无未知字段"));

    // Remove and move.
    refuse("remove of a missing effect", "effect.remove", R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-x"})",
           QStringLiteral("效果实例不存在"));
    accept("remove", "effect.remove", request(R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-eq"})"),
           without(base, "channels/0/effects/1"));
    // A move keeps the chain at three effects, so its last valid index is 2, one less than for an
    // add to the same chain.
    refuse("move past the end", "effect.move", R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-eq", "index": 3})",
           QStringLiteral("数值类型或范围无效"));
    // Reverb moves from 2 to 0 and the other two shift back by one, keeping their order. It may
    // even go ahead of the input stage, as a move does not sort by stage.
    accept("move to the front", "effect.move",
           request(R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-reverb", "index": 0})"),
           with(base, "channels/0/effects", QJsonArray{mic.at(2), mic.at(0), mic.at(1)}));

    // Copy and duplicate.
    refuse("copy to a source", "effect.copy",
           R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-eq", "targetType": "source", "targetId": "source-mic"})",
           QStringLiteral("复制目标无效"));
    // A missing target type is refused with the same message as an unsupported one.
    refuse("copy without target type", "effect.copy",
           R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-eq", "targetId": "mix-live"})",
           QStringLiteral("复制目标无效"));
    refuse("copy to a missing target", "effect.copy",
           R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-eq", "targetType": "mix", "targetId": "mix-x"})",
           QStringLiteral("复制目标不存在"));
    refuse("copy of a missing effect", "effect.copy",
           R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-x", "targetType": "mix", "targetId": "mix-live"})",
           QStringLiteral("效果实例不存在"));
    refuse("copy at a null index", "effect.copy",
           R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-eq", "targetType": "mix", "targetId": "mix-live",
               "index": null})",
           QStringLiteral("数值类型或范围无效"));
    // Without an index a copy goes to the end of the target chain. It differs from the original in
    // two ways, a generated id and no eqOwnership; the original in the music channel keeps its
    // ownership.
    accept("copy appends without ownership", "effect.copy",
           request(R"({"ownerType": "channel", "ownerId": "channel-music", "id": "fx-eq8", "targetType": "mix",
                       "targetId": "mix-live"})"),
           with(base, "mixes/2/effects", QJsonArray{with(without(music.at(1).toObject(), "eqOwnership"), "id", "effect-new")}));
    // The original stays in place, so the chain grows to four effects, with the copy first and the
    // original reverb last.
    accept("copy into its own chain at an index", "effect.copy",
           request(R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-reverb", "targetType": "channel",
                       "targetId": "channel-mic", "index": 0})"),
           with(base, "channels/0/effects", inserted(mic, 0, record("effect-new", "reverb"))));
    const QJsonObject unowned = without(music.at(1).toObject(), "eqOwnership");
    // The id comes from the request here, so it is compared literally and not as "effect-new". The
    // original is at index 1, the duplicate at 2, and ownership is dropped as in a copy.
    accept("duplicate goes right after", "effect.duplicate",
           request(R"({"ownerType": "channel", "ownerId": "channel-music", "id": "fx-eq8", "newId": "fx-eq8-copy"})"),
           with(base, "channels/1/effects", inserted(music, 2, with(unowned, "id", "fx-eq8-copy"))));
    refuse("duplicate onto a taken id", "effect.duplicate",
           R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-eq", "newId": "fx-reverb"})",
           QStringLiteral("重复标识：fx-reverb"));
    refuse("duplicate with a malformed id", "effect.duplicate",
           R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "fx-eq", "newId": 7})",
           QStringLiteral("标识必须为字符串"));
}

void TestEffectChainOperations::operations()
{
    // A failed check in the helper returns only from the helper. Nothing may be added after this
    // call that relies on the row having passed.
    fixture::checkOperationRow();
}

// The table replaces generated ids by one fixed name and so cannot notice a repeated id. Sending
// the identical request twice and comparing the raw ids covers that.
void TestEffectChainOperations::addedEffectIdIsFresh()
{
    QJsonObject document = chainDocument();
    QString error;
    const QJsonObject add = request(R"({"ownerType": "mix", "ownerId": "mix-live", "item": {"type": "gain"}})");
    QVERIFY(applySessionOperation(document, "effect.add", add, error));
    QVERIFY(applySessionOperation(document, "effect.add", add, error));
    const QJsonArray chain = chainAt(document, "mixes/2/effects");
    // The live mix starts with an empty chain, so both entries come from the two adds.
    QCOMPARE(chain.size(), 2);
    for (const QJsonValue &effect : chain)
        QVERIFY(fixture::isNewInstanceId(effect.toObject().value("id").toString(), "effect"));
    QVERIFY(chain.at(0).toObject().value("id") != chain.at(1).toObject().value("id"));
}

// The steps share one document and build on each other, so their order matters: matcher added
// while off, switched on, chain reordered, matcher removed.
void TestEffectChainOperations::equaliserPausesWithMatcher()
{
    QJsonObject document = defaultSessionDocument();
    // Only the first effect is both owned and an oss.equalizer. The second lacks ownership and the
    // third is of another type, so each shows one condition for pausing.
    document = with(document, "channels/0/effects",
                    QJsonArray{owned(record("eq-owned", "oss.equalizer")), record("eq-plain", "oss.equalizer"),
                               owned(record("eq8-owned", "free.equalizer8"), "factory")});
    const QJsonArray before = chainAt(document, "channels/0/effects");
    QString error;

    // A switched-off matcher pauses nothing.
    QVERIFY2(applySessionOperation(document, "effect.add",
                                   request(R"({"ownerType": "channel", "ownerId": "channel-mic",
                                               "item": {"id": "matcher", "type": "oss.matcher", "enabled": false}})"),
                                   error),
             qPrintable(error));
    QJsonArray chain = chainAt(document, "channels/0/effects");
    QCOMPARE(chain.at(0), before.at(0));

    // Switching it on pauses the owned LSP equaliser alone, with a fresh record that still holds.
    QVERIFY2(applySessionOperation(document, "effect.update",
                                   request(R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "matcher",
                                               "patch": {"enabled": true}})"),
                                   error),
             qPrintable(error));
    // chain is a copy taken earlier, so it must be read again after each operation. The checks on
    // indexes 0 to 2 also imply that the matcher sits behind the three equalisers.
    chain = chainAt(document, "channels/0/effects");
    QJsonObject paused = chain.at(0).toObject();
    QCOMPARE(paused.value("enabled"), QJsonValue(false));
    QCOMPARE(fixture::valueAt(paused, "eqOwnership/pausedByMatcher"), QJsonValue(true));
    QCOMPARE(fixture::valueAt(paused, "eqOwnership/origin"), QJsonValue("smartTuning"));
    QVERIFY(eqOwnershipHolds(paused));
    QCOMPARE(chain.at(1), before.at(1));
    QCOMPARE(chain.at(2), before.at(2));

    // An edit elsewhere in the chain keeps the pause as it is.
    QVERIFY(applySessionOperation(document, "effect.move",
                                  request(R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "eq-plain", "index": 0})"),
                                  error));
    // Moving eq-plain from index 1 to 0 pushes the paused equaliser from 0 to 1, where the whole
    // object must be unchanged.
    chain = chainAt(document, "channels/0/effects");
    QCOMPARE(chain.at(1).toObject(), paused);

    // Once the matcher goes, the next chain edit resumes it.
    QVERIFY(applySessionOperation(document, "effect.remove",
                                  request(R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "matcher"})"), error));
    // The removal is itself a chain edit, so the equaliser is already resumed here without another
    // operation.
    chain = chainAt(document, "channels/0/effects");
    const QJsonObject resumed = chain.at(1).toObject();
    QCOMPARE(resumed.value("enabled"), QJsonValue(true));
    // keys() returns the names sorted, so this exact list proves that pausedByMatcher is gone
    // rather than set to false.
    QCOMPARE(resumed.value("eqOwnership").toObject().keys(), QStringList({"fingerprint", "origin", "version"}));
    QVERIFY(eqOwnershipHolds(resumed));
    // The complete record, fingerprint included, is back to its state before the pause.
    QCOMPARE(resumed, before.at(0).toObject());
}

void TestEffectChainOperations::copiesKeepTheChainAsItIs_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QJsonObject>("request");
    // Both requests target the matcher's own channel, so its new twin joins the same chain as the
    // equaliser; copy generates the id, duplicate is given one.
    QTest::newRow("copy") << "effect.copy"
                          << request(R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "matcher",
                                         "targetType": "channel", "targetId": "channel-mic"})");
    QTest::newRow("duplicate") << "effect.duplicate"
                               << request(R"({"ownerType": "channel", "ownerId": "channel-mic", "id": "matcher",
                                              "newId": "matcher-2"})");
}

void TestEffectChainOperations::copiesKeepTheChainAsItIs()
{
    QFETCH(QString, operation);
    // This local variable hides the helper function request(), which is why the requests are built
    // in the data function.
    QFETCH(QJsonObject, request);
    // An enabled matcher beside an owned equaliser that no edit has paused yet.
    const QJsonObject equalizer = owned(record("eq-owned", "oss.equalizer"));
    // The chain is written straight into the document, with no operation that could pause the
    // equaliser beforehand.
    QJsonObject document = with(defaultSessionDocument(), "channels/0/effects",
                                QJsonArray{equalizer, record("matcher", "oss.matcher")});
    QString error;
    QVERIFY2(applySessionOperation(document, operation, request, error), qPrintable(error));
    const QJsonArray chain = chainAt(document, "channels/0/effects");
    QCOMPARE(chain.size(), 3);
    // The equaliser must stay exactly as it was: copy and duplicate do not apply the pausing that
    // follows when a matcher is switched on by an update.
    QCOMPARE(chain.at(0).toObject(), equalizer);
}

} // namespace test_effect_chain_operations

// Runs the tests without creating an application object. The .moc include that follows is needed
// because the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(test_effect_chain_operations::TestEffectChainOperations)
#include "test_effect_chain_operations.moc"
