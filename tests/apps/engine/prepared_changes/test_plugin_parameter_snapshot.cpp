// The parameter snapshot check against rules written out here, and the effect parameter patch.

#include "apps/engine/prepared_changes/plugin_parameter_snapshot.h"

#include <QJsonArray>
#include <QTest>

namespace test_plugin_parameter_snapshot {

using namespace zolv::engine;

namespace {

// Messages are compared in full, so a change of wording in the checker must be repeated here. This
// one also covers a parameters member that is no array and a list that is too long.
const QString kRevisionInvalid = QStringLiteral("插件参数快照或版本无效，请重新读取插件状态");
const QString kEntryInvalid = QStringLiteral("插件参数条目无效，未应用该快照");
// Shared by bad ids, duplicate ids, flags that are not booleans and a wrong valueSource.
const QString kIdInvalid = QStringLiteral("插件参数标识或读取结果无效，未应用该快照");
const QString kValueInvalid = QStringLiteral("插件参数值不可用或超出 0～1 范围，未应用该快照");
// Concerns the requestedValue inside an entry, whereas the next message concerns the parameter id
// that the caller asks for.
const QString kRequestedValueInvalid = QStringLiteral("请求的插件参数值无效，未应用更改");
const QString kRequestedMissing = QStringLiteral("所选插件参数不存在或为只读，未应用更改");

// The defaults make an entry the check accepts, so a row changes just the member it is about.
QJsonObject entry(const QJsonValue &id, const QJsonValue &value = 0.5, bool readOnly = false, bool valid = true)
{
    return QJsonObject{{"id", id}, {"readOnly", readOnly}, {"valueValid", valid}, {"valueSource", "controller"},
                       {"pending", false}, {"value", value}};
}

// Takes the object by value and returns the altered copy. An Undefined value removes the key,
// which is how the rows build an entry with a missing member.
QJsonObject with(QJsonObject object, const QString &key, const QJsonValue &value)
{
    if (value.isUndefined())
        object.remove(key);
    else
        object.insert(key, value);
    return object;
}

// The revision is text because a JSON number held as a double cannot carry each 64-bit integer
// exactly.
QJsonObject snapshot(const QJsonArray &parameters, const QJsonValue &revision = QStringLiteral("7"))
{
    return QJsonObject{{"parameterRevision", revision}, {"parameters", parameters}};
}

// Ids run from 0 to count - 1 without repeats, so a long list can fail on its length but not on a
// duplicate.
QJsonArray manyEntries(int count)
{
    QJsonArray parameters;
    for (int id = 0; id < count; ++id)
        parameters.append(entry(id, 0.25));
    return parameters;
}

// Undefined means that no particular parameter is asked for; the check then covers the snapshot
// alone.
const QJsonValue kNoRequest(QJsonValue::Undefined);

} // namespace

// The first test feeds whole snapshots to the check and compares verdict, message and values; the
// second looks for an effect in the three owner lists and compares the patch built for it.
class TestPluginParameterSnapshot : public QObject
{
    Q_OBJECT

private slots:
    void snapshotCheck_data()
    {
        QTest::addColumn<QJsonObject>("snapshot");
        QTest::addColumn<QJsonValue>("requested");
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::addColumn<QJsonObject>("values");

        const QJsonArray one{entry(17, 0.25)};
        const QJsonObject oneValue{{"17", 0.25}};
        QTest::newRow("revision 7") << snapshot(one) << kNoRequest << QString() << oneValue;
        QTest::newRow("revision 0") << snapshot(one, "0") << kNoRequest << QString() << oneValue;
        // This is 2^64 - 1, the largest unsigned 64-bit value; the loop below has the next number,
        // which must be refused.
        QTest::newRow("revision largest") << snapshot(one, "18446744073709551615") << kNoRequest << QString() << oneValue;
        // The text must be the plain decimal form, so leading zeros, signs, spaces and a fraction
        // fail even where a lenient parser would read 7.
        for (const char *revision : {"007", "+7", "", " 7", "7 ", "-1", "18446744073709551616", "7.0"})
            QTest::addRow("revision '%s'", revision) << snapshot(one, revision) << kNoRequest << kRevisionInvalid << QJsonObject();
        QTest::newRow("revision a number") << snapshot(one, 7) << kNoRequest << kRevisionInvalid << QJsonObject();
        QTest::newRow("revision missing") << QJsonObject{{"parameters", one}} << kNoRequest << kRevisionInvalid << QJsonObject();
        QTest::newRow("parameters an object") << QJsonObject{{"parameterRevision", "1"}, {"parameters", QJsonObject()}}
                                              << kNoRequest << kRevisionInvalid << QJsonObject();
        QJsonObject full;
        for (int id = 0; id < 16384; ++id)
            full.insert(QString::number(id), 0.25);
        // The limit is inclusive: 16384 entries pass and one more is refused, with the revision
        // message instead of an entry message.
        QTest::newRow("16384 parameters") << snapshot(manyEntries(16384)) << kNoRequest << QString() << full;
        QTest::newRow("16385 parameters") << snapshot(manyEntries(16385)) << kNoRequest << kRevisionInvalid << QJsonObject();
        // A snapshot without parameters is valid and gives empty values, not an error.
        QTest::newRow("empty") << snapshot(QJsonArray()) << kNoRequest << QString() << QJsonObject();

        QTest::newRow("entry not an object") << snapshot(QJsonArray{entry(1), 3}) << kNoRequest << kEntryInvalid << QJsonObject();
        // The largest id is 2^32 - 1, and its key must come out as plain digits, not in exponent
        // form.
        QTest::newRow("id largest") << snapshot(QJsonArray{entry(4294967295.0, 1.0)}) << kNoRequest << QString()
                                    << QJsonObject{{"4294967295", 1.0}};
        const std::pair<const char *, QJsonValue> badIds[] = {
            {"2^32", 4294967296.0}, {"-1", -1}, {"1.5", 1.5}, {"text 3", "3"}, {"null", QJsonValue()}};
        for (const auto &[name, id] : badIds)
            QTest::addRow("id %s", name) << snapshot(QJsonArray{entry(id)}) << kNoRequest << kIdInvalid << QJsonObject();
        // The repeated ids are not neighbours, so comparing each entry with the one before it
        // would not find them.
        QTest::newRow("duplicate id") << snapshot(QJsonArray{entry(2), entry(3), entry(2)}) << kNoRequest << kIdInvalid << QJsonObject();
        // The three flags must be present as JSON booleans; the number 1 does not stand for true.
        for (const char *key : {"readOnly", "valueValid", "pending"}) {
            QTest::addRow("%s missing", key) << snapshot(QJsonArray{with(entry(1), key, QJsonValue::Undefined)}) << kNoRequest
                                             << kIdInvalid << QJsonObject();
            QTest::addRow("%s a number", key) << snapshot(QJsonArray{with(entry(1), key, 1)}) << kNoRequest << kIdInvalid << QJsonObject();
        }
        QTest::newRow("valueSource host") << snapshot(QJsonArray{with(entry(1), "valueSource", "host")}) << kNoRequest << kIdInvalid
                                          << QJsonObject();
        QTest::newRow("valueSource missing") << snapshot(QJsonArray{with(entry(1), "valueSource", QJsonValue::Undefined)})
                                             << kNoRequest << kIdInvalid << QJsonObject();

        // Both ends of the range are allowed, and the next rows show that there is no tolerance
        // beyond them.
        QTest::newRow("values 0 and 1") << snapshot(QJsonArray{entry(1, 0.0), entry(2, 1.0)}) << kNoRequest << QString()
                                        << QJsonObject{{"1", 0.0}, {"2", 1.0}};
        QTest::newRow("value above 1") << snapshot(QJsonArray{entry(1, 1.0000001)}) << kNoRequest << kValueInvalid << QJsonObject();
        QTest::newRow("value below 0") << snapshot(QJsonArray{entry(1, -0.001)}) << kNoRequest << kValueInvalid << QJsonObject();
        QTest::newRow("value a string") << snapshot(QJsonArray{entry(1, "0.5")}) << kNoRequest << kValueInvalid << QJsonObject();
        // The value 0.5 is in range, but a writable parameter marked as invalid still fails the
        // whole snapshot.
        QTest::newRow("writable invalid") << snapshot(QJsonArray{entry(1, 0.5, false, false)}) << kNoRequest << kValueInvalid
                                          << QJsonObject();
        // For a read-only entry marked invalid the value is not judged, so the text passes and the
        // entry is left out.
        QTest::newRow("read-only invalid left out") << snapshot(QJsonArray{entry(1, "n/a", true, false), entry(2, 0.75)})
                                                    << kNoRequest << QString() << QJsonObject{{"2", 0.75}};
        // Read-only does not waive the range check once the entry says that its value is valid.
        QTest::newRow("read-only valid out of range") << snapshot(QJsonArray{entry(1, 2.0, true, true)}) << kNoRequest
                                                      << kValueInvalid << QJsonObject();
        // A pending requestedValue is checked for range but not taken over: the result keeps the
        // current 0.5, not 1.
        QTest::newRow("requestedValue 1") << snapshot(QJsonArray{with(entry(1), "requestedValue", 1.0)}) << kNoRequest << QString()
                                          << QJsonObject{{"1", 0.5}};
        QTest::newRow("requestedValue 1.5") << snapshot(QJsonArray{with(entry(1), "requestedValue", 1.5)}) << kNoRequest
                                            << kRequestedValueInvalid << QJsonObject();
        // Each entry is checked completely before the next, so the value 7 is reported before the
        // second element is found to be no object.
        QTest::newRow("first failure wins") << snapshot(QJsonArray{entry(1, 7.0), 5}) << kNoRequest << kValueInvalid << QJsonObject();

        // Entry 2 is valid but read-only and entry 3 is read-only and invalid, so the values hold
        // parameter 1 alone.
        const QJsonArray mixed{entry(1, 0.5), entry(2, 0.5, true, true), entry(3, "x", true, false)};
        QTest::newRow("requested writable") << snapshot(mixed) << QJsonValue(1) << QString() << QJsonObject{{"1", 0.5}};
        QTest::newRow("requested read-only") << snapshot(mixed) << QJsonValue(2) << kRequestedMissing << QJsonObject();
        QTest::newRow("requested invalid") << snapshot(mixed) << QJsonValue(3) << kRequestedMissing << QJsonObject();
        QTest::newRow("requested absent") << snapshot(mixed) << QJsonValue(9) << kRequestedMissing << QJsonObject();
        // The requested id must be a number; the text fails although the result's keys are text.
        QTest::newRow("requested as text") << snapshot(mixed) << QJsonValue("1") << kRequestedMissing << QJsonObject();
    }

    void snapshotCheck()
    {
        QFETCH(QJsonObject, snapshot);
        QFETCH(QJsonValue, requested);
        QFETCH(QString, error);
        QFETCH(QJsonObject, values);

        // The marker shows both outcomes: a refusal must leave the output as it was, and an
        // accepted snapshot must replace it entirely, so that kept is gone.
        const QJsonObject before{{"kept", true}};
        QJsonObject out = before;
        QString text = QStringLiteral("untouched");
        const bool accepted = pluginParameterSnapshot(snapshot, out, text, requested);
        QCOMPARE(accepted, error.isEmpty());
        if (accepted) {
            // Success must not write to the error text, not even to clear it.
            QCOMPARE(text, QStringLiteral("untouched"));
            QCOMPARE(out, values);
        } else {
            QCOMPARE(text, error);
            QCOMPARE(out, before);
        }
    }

    void parameterPatch_data()
    {
        QTest::addColumn<QString>("effectId");
        QTest::addColumn<QJsonObject>("patch");

        const QJsonObject parameters{{"values", QJsonObject{{"1", 0.5}}}};
        const QJsonObject patch{{"parameters", parameters}};
        QTest::newRow("channel") << "fx-a" << QJsonObject{{"ownerType", "channel"}, {"ownerId", "ch"}, {"id", "fx-a"}, {"patch", patch}};
        QTest::newRow("send") << "fx-s" << QJsonObject{{"ownerType", "send"}, {"ownerId", "s"}, {"id", "fx-s"}, {"patch", patch}};
        QTest::newRow("mix") << "fx-m" << QJsonObject{{"ownerType", "mix"}, {"ownerId", "m"}, {"id", "fx-m"}, {"patch", patch}};
        // This id sits on send s and on mix m. The expected owner is the send, so sends are
        // searched before mixes.
        QTest::newRow("first match wins") << "fx-twice"
                                          << QJsonObject{{"ownerType", "send"}, {"ownerId", "s"}, {"id", "fx-twice"}, {"patch", patch}};
        // An effect that no owner holds gives an empty object, which a caller can tell from a real
        // patch.
        QTest::newRow("in no chain") << "fx-none" << QJsonObject();
    }

    void parameterPatch()
    {
        QFETCH(QString, effectId);
        QFETCH(QJsonObject, patch);
        const auto effect = [](const char *id) { return QJsonObject{{"id", id}, {"type", "vst3"}}; };
        // The effects carry no parameters of their own, so those in the patch can come just from
        // the argument.
        const QJsonObject document{
            {"channels", QJsonArray{QJsonObject{{"id", "ch"}, {"effects", QJsonArray{effect("fx-a")}}}}},
            {"sends", QJsonArray{QJsonObject{{"id", "s"}, {"effects", QJsonArray{effect("fx-s"), effect("fx-twice")}}}}},
            {"mixes", QJsonArray{QJsonObject{{"id", "m"}, {"effects", QJsonArray{effect("fx-twice"), effect("fx-m")}}}}}};
        QCOMPARE(buildEffectParameterPatch(document, effectId, QJsonObject{{"values", QJsonObject{{"1", 0.5}}}}), patch);
    }
};

} // namespace test_plugin_parameter_snapshot

// Each test source has its own main function and so runs as a separate program.
QTEST_GUILESS_MAIN(test_plugin_parameter_snapshot::TestPluginParameterSnapshot)
#include "test_plugin_parameter_snapshot.moc"
