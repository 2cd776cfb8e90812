/*
 * Checks the "eqOwnership" record that an equaliser entry can carry: how it is written, which
 * shapes are accepted, when it still holds for its entry and how it is removed from a chain. The
 * record stores a fingerprint of the entry taken without the record itself, so a later edit of the
 * entry makes the two disagree. Validity of shape and holding are separate questions, and the
 * second is stricter: it also looks at the origin, version, type, enabled state and locks. The
 * rows for holding mostly start from one of two sample entries, alter it, and attach the record
 * before or after the change.
 */
#include "core/session/document/eq_ownership.h"

#include <QJsonDocument>
#include <QTest>

namespace test_eq_ownership {

using namespace zolv::session;

namespace {

QJsonObject parseObject(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// fromJson expects an array or object at the top level, so the text is wrapped in brackets and the
// first element taken. This also lets a row pass something that is not an object.
QJsonValue parseValue(const char *json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

// The expected digest below belongs to exactly this entry; changing a member or value here calls
// for a new digest.
const char *const kFreeEqualizer =
    R"({"id":"eq","type":"free.equalizer8","enabled":true,"parameters":{"enabled":true,"gain":1.5}})";
// Unlike the free equaliser, this entry has no "enabled" inside its parameters, so its on state
// rests on the outer member.
const char *const kLspEqualizer =
    R"({"id":"lsp","type":"oss.equalizer","enabled":true,"parameters":{"band0":2}})";
const QString kDigest = QStringLiteral("c1fbb454347c235d14ee5b8d6f9eed56c373d8c210df68c330eaf5ff7f6c3140");

} // namespace

class TestEqOwnership : public QObject
{
    Q_OBJECT

private slots:
    void fingerprintIsDigestOfCompactEntryWithoutRecord();
    void makeReplacesRecord();
    void shape_data();
    void shape();
    void holds_data();
    void holds();
    void stripKeepsOrderAndNonObjects();
};

// Adding a record with arbitrary content leaves the digest unchanged. Without that, writing the
// fingerprint into the entry would at once make it stale.
void TestEqOwnership::fingerprintIsDigestOfCompactEntryWithoutRecord()
{
    QJsonObject entry = parseObject(kFreeEqualizer);
    QCOMPARE(eqOwnershipFingerprint(entry), kDigest);
    entry.insert(QStringLiteral("eqOwnership"), QJsonObject{{QStringLiteral("anything"), 1}});
    QCOMPARE(eqOwnershipFingerprint(entry), kDigest);
}

void TestEqOwnership::makeReplacesRecord()
{
    const QJsonObject paused =
        makeEqOwnership(parseObject(kLspEqualizer), QStringLiteral("smartTuning"), true);
    const QJsonObject pausedRecord = paused.value(QStringLiteral("eqOwnership")).toObject();
    // The four members are fingerprint, origin, version and pausedByMatcher.
    QCOMPARE(pausedRecord.size(), 4);
    QCOMPARE(pausedRecord.value(QStringLiteral("pausedByMatcher")), QJsonValue(true));

    // Starts from the entry that already has a paused record, so a member left over from the old
    // one would be noticed.
    const QJsonObject resumed = makeEqOwnership(paused, QStringLiteral("factory"), false);
    const QJsonObject record = resumed.value(QStringLiteral("eqOwnership")).toObject();
    // When not paused, the flag is left out and not written as false, in line with the shape
    // check, which refuses false.
    QCOMPARE(record.size(), 3);
    QCOMPARE(record.value(QStringLiteral("version")), QJsonValue(1));
    QCOMPARE(record.value(QStringLiteral("origin")), QJsonValue(QStringLiteral("factory")));
    // The fingerprint matches that of the bare entry although the input carried an older record.
    QCOMPARE(record.value(QStringLiteral("fingerprint")).toString(),
             eqOwnershipFingerprint(parseObject(kLspEqualizer)));
    // Every other member of the entry stays as it was.
    QJsonObject rest = resumed;
    rest.remove(QStringLiteral("eqOwnership"));
    QCOMPARE(rest, parseObject(kLspEqualizer));
}

void TestEqOwnership::shape_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<bool>("valid");

    const QString digest = kDigest;
    // Gives the rows built with it a valid digest, so that the result depends on the members under
    // test.
    auto record = [&](const QString &members) {
        return QStringLiteral(R"({"fingerprint":"%1",%2})").arg(digest, members);
    };
    QTest::newRow("written") << record(R"("origin":"factory","version":1)") << true;
    QTest::newRow("paused true") << record(R"("origin":"smartTuning","version":1,"pausedByMatcher":true)")
                                 << true;
    QTest::newRow("paused false") << record(R"("origin":"smartTuning","version":1,"pausedByMatcher":false)")
                                  << false;
    QTest::newRow("paused not bool") << record(R"("origin":"x","version":1,"pausedByMatcher":1)") << false;
    // The shape check does not restrict the origin to known names, and takes whole version numbers
    // from 1 to 1000. Whether such a record holds is decided elsewhere: "manual" is refused there.
    QTest::newRow("other origin and version") << record(R"("origin":"manual","version":1000)") << true;
    QTest::newRow("version 0") << record(R"("origin":"factory","version":0)") << false;
    QTest::newRow("version 1.5") << record(R"("origin":"factory","version":1.5)") << false;
    QTest::newRow("version 1001") << record(R"("origin":"factory","version":1001)") << false;
    QTest::newRow("version text") << record(R"("origin":"factory","version":"1")") << false;
    QTest::newRow("empty origin") << record(R"("origin":"","version":1)") << false;
    // Origins may be 1 to 64 characters long; this row and the next sit on either side of the
    // upper limit.
    QTest::newRow("origin 64") << record(QStringLiteral(R"("origin":"%1","version":1)").arg(QString(64, u'o')))
                               << true;
    QTest::newRow("origin 65") << record(QStringLiteral(R"("origin":"%1","version":1)").arg(QString(65, u'o')))
                               << false;
    // The set of members is closed, so one unknown name makes the record invalid.
    QTest::newRow("extra member") << record(R"("origin":"factory","version":1,"note":1)") << false;
    QTest::newRow("missing version") << record(R"("origin":"factory")") << false;
    QTest::newRow("upper-case digest")
        << QStringLiteral(R"({"fingerprint":"%1","origin":"factory","version":1})").arg(digest.toUpper())
        << false;
    QTest::newRow("short digest")
        << QStringLiteral(R"({"fingerprint":"%1","origin":"factory","version":1})").arg(digest.left(63))
        << false;
    // 63 digest characters plus "g" keep the length at 64, so the letter alone causes the refusal.
    QTest::newRow("non-hex letter in digest")
        << QStringLiteral(R"({"fingerprint":"%1g","origin":"factory","version":1})").arg(digest.left(63))
        << false;
    // The search text includes the quotes, so the quoted digest turns into the bare number 1 and
    // not into the string "1".
    QTest::newRow("digest not a string") << record(R"("origin":"factory","version":1)").replace(
        QStringLiteral("\"%1\"").arg(digest), QStringLiteral("1")) << false;
    QTest::newRow("not an object") << QStringLiteral("[1]") << false;
}

void TestEqOwnership::shape()
{
    QFETCH(QString, record);
    QFETCH(bool, valid);
    QCOMPARE(isValidEqOwnership(parseValue(record.toUtf8().constData())), valid);
}

// Rows that call makeEqOwnership after altering the entry have a matching fingerprint, so a false
// result there comes from another rule. Rows that alter an owned entry afterwards have a stale
// one.
void TestEqOwnership::holds_data()
{
    QTest::addColumn<QJsonObject>("entry");
    QTest::addColumn<bool>("holds");

    const QString factory = QStringLiteral("factory");
    const QJsonObject free = parseObject(kFreeEqualizer);
    const QJsonObject owned = makeEqOwnership(free, factory, false);
    QTest::newRow("owned free equaliser") << owned << true;
    QTest::newRow("no record") << free << false;

    // The gain goes from 1.5 to 2 while the record still describes 1.5.
    QJsonObject changed = owned;
    changed.insert(QStringLiteral("parameters"), parseObject(R"({"enabled":true,"gain":2})"));
    QTest::newRow("parameter changed") << changed << false;

    QJsonObject locked = owned;
    locked.insert(QStringLiteral("lockedParameterIds"), QJsonArray{QStringLiteral("gain")});
    QTest::newRow("lock added") << locked << false;

    // An empty lock list is as good as none, but in the row after it an object in place of the
    // list is refused.
    QJsonObject emptyLocks = free;
    emptyLocks.insert(QStringLiteral("lockedParameterIds"), QJsonArray());
    QTest::newRow("empty lock list owned") << makeEqOwnership(emptyLocks, factory, false) << true;
    QJsonObject lockNotArray = free;
    lockNotArray.insert(QStringLiteral("lockedParameterIds"), QJsonObject());
    QTest::newRow("lock list not array") << makeEqOwnership(lockNotArray, factory, false) << false;

    // The paused flag does not excuse a disabled free equaliser, though it does excuse an
    // "oss.equalizer" further down.
    QJsonObject disabled = free;
    disabled.insert(QStringLiteral("enabled"), false);
    QTest::newRow("disabled free, paused record") << makeEqOwnership(disabled, factory, true) << false;
    // The free equaliser has two switches, and the one inside its parameters must be on as well.
    QJsonObject innerOff = free;
    innerOff.insert(QStringLiteral("parameters"), parseObject(R"({"enabled":false,"gain":1.5})"));
    QTest::newRow("free parameters off") << makeEqOwnership(innerOff, factory, false) << false;

    // A switched-off entry of this type holds when its record says the matcher paused it, and does
    // not hold without that flag.
    QJsonObject lspOff = parseObject(kLspEqualizer);
    lspOff.insert(QStringLiteral("enabled"), false);
    QTest::newRow("lsp paused by matcher") << makeEqOwnership(lspOff, QStringLiteral("smartTuning"), true)
                                           << true;
    QTest::newRow("lsp disabled, not paused") << makeEqOwnership(lspOff, factory, false) << false;
    QJsonObject lspNoEnabled = parseObject(kLspEqualizer);
    lspNoEnabled.remove(QStringLiteral("enabled"));
    QTest::newRow("lsp without enabled, paused") << makeEqOwnership(lspNoEnabled, factory, true) << true;

    QTest::newRow("origin manual") << makeEqOwnership(free, QStringLiteral("manual"), false) << false;
    // toObject() returns a copy, so the edited record must be inserted again. The fingerprint
    // ignores the record and still matches, which leaves the version to decide.
    QJsonObject version2 = owned;
    QJsonObject record = version2.value(QStringLiteral("eqOwnership")).toObject();
    record.insert(QStringLiteral("version"), 2);
    version2.insert(QStringLiteral("eqOwnership"), record);
    QTest::newRow("version 2") << version2 << false;

    // The type differs from both accepted ones, so even a fresh record does not hold.
    QJsonObject otherType = free;
    otherType.insert(QStringLiteral("type"), QStringLiteral("equalizer"));
    QTest::newRow("built-in equaliser") << makeEqOwnership(otherType, factory, false) << false;
}

void TestEqOwnership::holds()
{
    QFETCH(QJsonObject, entry);
    QFETCH(bool, holds);
    QCOMPARE(eqOwnershipHolds(entry), holds);
}

// The result keeps length and positions: the number, the object without a record and the null come
// through unchanged, and only the record is taken out of the first element.
void TestEqOwnership::stripKeepsOrderAndNonObjects()
{
    const QJsonObject owned =
        makeEqOwnership(parseObject(kFreeEqualizer), QStringLiteral("factory"), false);
    const QJsonArray chain{owned, 7, QJsonObject{{QStringLiteral("id"), QStringLiteral("b")}}, QJsonValue()};
    const QJsonArray stripped = stripEqOwnership(chain);
    QCOMPARE(stripped.size(), 4);
    QCOMPARE(stripped.at(0).toObject(), parseObject(kFreeEqualizer));
    QCOMPARE(stripped.at(1), QJsonValue(7));
    QCOMPARE(stripped.at(2), chain.at(2));
    QVERIFY(stripped.at(3).isNull());
}

} // namespace test_eq_ownership

QTEST_GUILESS_MAIN(test_eq_ownership::TestEqOwnership)
#include "test_eq_ownership.moc"
