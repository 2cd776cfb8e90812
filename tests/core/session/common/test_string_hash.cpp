/*
 * Checks fnv1a64 against fixed 64-bit results. Qt Test runs knownHashes_data first to fill a table
 * of text and hash pairs, then calls knownHashes once for each row, which fetches both columns by
 * name and compares.
 */
#include "core/session/common/string_hash.h"

#include <QTest>

namespace test_string_hash {

using zolv::session::fnv1a64;

class TestStringHash : public QObject
{
    Q_OBJECT

private slots:
    void knownHashes_data();
    void knownHashes();
};

void TestStringHash::knownHashes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint64>("hash");

    // Reference values of the published 64-bit FNV-1a over the text's UTF-8 bytes.
    QTest::newRow("empty is the offset basis") << QString() << Q_UINT64_C(0xcbf29ce484222325);
    QTest::newRow("a") << QStringLiteral("a") << Q_UINT64_C(0xaf63dc4c8601ec8c);
    QTest::newRow("abc") << QStringLiteral("abc") << Q_UINT64_C(0xe71fa2190541574b);
    // Three UTF-8 bytes above 0x7f, not one UTF-16 code unit.
    QTest::newRow("CJK character") << QStringLiteral("音") << Q_UINT64_C(0x7e782a1b9e385236);
    QTest::newRow("CJK then ASCII") << QStringLiteral("音a") << Q_UINT64_C(0x1e81e3edd9b3e9d5);
    // One UTF-16 unit, 0x00ff, but two UTF-8 bytes, 0xc3 0xbf; hashing the single Latin-1 byte
    // would fail here.
    QTest::newRow("U+00FF") << QStringLiteral("ÿ") << Q_UINT64_C(0x0ac20907b7180637);
    // Seven, eight and nine bytes straddle an eight-byte block, so mistakes in block or tail
    // handling would show.
    QTest::newRow("7 bytes") << QStringLiteral("abcdefg") << Q_UINT64_C(0x406e475017aa7737);
    QTest::newRow("8 bytes") << QStringLiteral("abcdefgh") << Q_UINT64_C(0x25da8c1836a8d66d);
    QTest::newRow("9 bytes") << QStringLiteral("abcdefghi") << Q_UINT64_C(0xfb321124e0e3a8cc);
    QTest::newRow("document id") << QStringLiteral("source-mic")
                                 << Q_UINT64_C(0xe58e44c96012bdba);
    // Differs from the row above only in its first letter.
    QTest::newRow("case-sensitive") << QStringLiteral("Source-mic")
                                    << Q_UINT64_C(0xb46a906a6aa5949a);
}

void TestStringHash::knownHashes()
{
    QFETCH(QString, text);
    QFETCH(quint64, hash);
    QCOMPARE(fnv1a64(text), hash);
}

} // namespace test_string_hash

QTEST_APPLESS_MAIN(test_string_hash::TestStringHash)
#include "test_string_hash.moc"
