/*
 * Assembles small tagged files byte by byte, passes each to makeClipCopy and compares the
 * temporary copy with bytes put together by the same helpers. The helpers nest: frame bodies go
 * into a tag, the tag is followed by audio, and sizes are computed from what they enclose. A row's
 * copy differs from its source only where a whole tag with a picture frame sits under an MP3 or
 * MP2 name. The copy must exist while its ClipCopy lives and vanish with it, so the checks run
 * inside that object's scope.
 */
#include "apps/engine/sound_effects/clip_copy.h"
#include "clip_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace test_clip_copy {

using namespace zolv::engine;
using zolv::testing::synchsafe;

namespace {

// Big-endian, lowest byte written last; bits that do not fit are dropped. plain(3010, 4) gives 00
// 00 0b c2.
QByteArray plain(quint32 value, int bytes)
{
    QByteArray out(bytes, '\0');
    for (int k = bytes - 1; k >= 0; --k) {
        out[k] = char(value & 0xff);
        value >>= 8;
    }
    return out;
}

// One frame of the given tag version.
QByteArray frame(int version, const QByteArray &id, const QByteArray &body)
{
    if (version == 2)
        return id + plain(quint32(body.size()), 3) + body;
    // Only version 2.4 stores frame sizes with seven bits to a byte: 300 becomes 00 00 02 2c there
    // and 00 00 01 2c in 2.3.
    return id + (version == 4 ? synchsafe(quint32(body.size())) : plain(quint32(body.size()), 4)) + QByteArray(2, '\0')
        + body;
}

QByteArray tag(int version, const QByteArray &frames, char flags = 0)
{
    return QByteArray("ID3") + char(version) + char(0) + flags + synchsafe(quint32(frames.size())) + frames;
}

// What a copy without pictures holds: the kept frames and 256 bytes of padding under the source's
// version, then everything after the source's tag.
QByteArray withoutPictures(int version, const QByteArray &keptFrames, const QByteArray &rest)
{
    return tag(version, keptFrames + QByteArray(256, '\0')) + rest;
}

const QByteArray kAudio = QByteArray::fromHex("fffb9064") + QByteArray(400, '\x55');
const QByteArray kCover = QByteArray("image/png") + QByteArray(1, '\0') + QByteArray(3000, '\x89');

} // namespace

class TestClipCopy : public QObject
{
    Q_OBJECT

private slots:
    void copies_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("MP3 without a tag") << "a.mp3" << kAudio << kAudio;
        const QByteArray title3 = frame(3, "TIT2", QByteArray("\0Title", 6));
        QTest::newRow("v2.3 title and cover")
            << "a.mp3" << tag(3, title3 + frame(3, "APIC", kCover)) + kAudio << withoutPictures(3, title3, kAudio);
        const QByteArray title2 = frame(2, "TT2", QByteArray("\0Title", 6));
        QTest::newRow("v2.2 keeps its version")
            << "a.mp3" << tag(2, frame(2, "PIC", kCover) + title2) + kAudio << withoutPictures(2, title2, kAudio);
        // Sizes of 128 and more tell the two encodings apart: 200 is stored as 01 48, which a
        // plain reading would take for 328.
        const QByteArray title4 = frame(4, "TIT2", QByteArray(200, 'x'));
        QTest::newRow("v2.4 synchsafe frame sizes keep their version")
            << "a.MP3" << tag(4, frame(4, "APIC", QByteArray(300, 'p')) + title4) + kAudio
            << withoutPictures(4, title4, kAudio);
        // The extended header's size of 6 leaves out its own four bytes, so ten bytes precede the
        // first frame. Neither they nor flag 0x40 reach the expected copy.
        const QByteArray extended = plain(6, 4) + QByteArray(6, '\0');
        QTest::newRow("v2.3 extended header and cover")
            << "a.mp3" << tag(3, extended + title3 + frame(3, "APIC", kCover), 0x40) + kAudio
            << withoutPictures(3, title3, kAudio);
        QTest::newRow("tag without a picture")
            << "a.mp3" << tag(3, title3 + QByteArray(50, '\0')) + kAudio << tag(3, title3 + QByteArray(50, '\0')) + kAudio;
        // The header still announces 3036 bytes, but the file ends after 200; the copy must then
        // match the source, picture bytes included.
        const QByteArray pastEnd = tag(3, title3 + frame(3, "APIC", kCover)).left(200);
        QTest::newRow("tag size past the end of the file") << "a.mp3" << pastEnd << pastEnd;
        // Seven printable bytes close the tag at the file's end: too few for a frame header.
        QTest::newRow("tag ends the file with a partial frame header")
            << "a.mp3" << tag(3, title3 + frame(3, "APIC", kCover) + QByteArray("TXXX\x7f\x7f\x7f", 7))
            << withoutPictures(3, title3, {});
        // TALB claims 0x7f00 (32512) bytes, far more than the tag holds, so it is dropped while
        // the title before it is kept.
        QTest::newRow("a frame running past the tag stops the scan")
            << "a.mp2" << tag(3, frame(3, "APIC", kCover) + title3 + QByteArray("TALB\x00\x00\x7f\x00\x00\x00", 10)) + kAudio
            << withoutPictures(3, title3, kAudio);
        QTest::newRow("WAV with an ID3 look-alike is copied as it is")
            << "a.wav" << tag(3, title3 + frame(3, "APIC", kCover)) + kAudio << tag(3, title3 + frame(3, "APIC", kCover)) + kAudio;
        QTest::newRow("no suffix") << "clip" << kAudio << kAudio;
    }
    void copies()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, expected);
        QTemporaryDir folder;
        const QString path = folder.filePath(name);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(source);
        file.close();

        QString copyPath;
        {
            const ClipCopy copy = makeClipCopy(path);
            QVERIFY(copy.copy);
            copyPath = copy.decodePath;
            QCOMPARE(QFileInfo(copyPath).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
            // An upper-case suffix is lowered, so a.MP3 yields a copy ending in .mp3; a name
            // without one yields .bin.
            const QString suffix = QFileInfo(name).suffix().toLower();
            QVERIFY(QFileInfo(copyPath).fileName().startsWith(QLatin1String("zolv-sfx-")));
            QCOMPARE(QFileInfo(copyPath).suffix(), suffix.isEmpty() ? QStringLiteral("bin") : suffix);
            QFile result(copyPath);
            QVERIFY(result.open(QIODevice::ReadOnly));
            QCOMPARE(result.readAll().toHex(), expected.toHex());
        }
        QVERIFY2(!QFileInfo::exists(copyPath), "the copy goes with its load");
        QFile unchanged(path);
        QVERIFY(unchanged.open(QIODevice::ReadOnly));
        QCOMPARE(unchanged.readAll(), source);
    }

    void unreadableFileIsDecodedDirectly()
    {
        // With no copy made, decodePath falls back to the path given, so a caller can use it
        // either way.
        const ClipCopy copy = makeClipCopy(QStringLiteral("/nonexistent/zolv/clip.mp3"));
        QVERIFY(!copy.copy);
        QCOMPARE(copy.decodePath, QStringLiteral("/nonexistent/zolv/clip.mp3"));
    }
};

} // namespace test_clip_copy

QTEST_GUILESS_MAIN(test_clip_copy::TestClipCopy)
#include "test_clip_copy.moc"
