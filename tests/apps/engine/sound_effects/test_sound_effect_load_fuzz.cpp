// Damaged clips through the whole load: copy, picture removal, decoding, checks, spill and analysis.
// Seeded mutations of ten small clips of every accepted kind (bit flips, cuts, and header words set
// to 0, past the end or 0xFFFFFFFF); every load ends exactly once, leaves nothing behind and keeps
// the loader's books straight. Run under AddressSanitizer as well.
#include "apps/engine/sound_effects/effect_spool.h"
#include "apps/engine/sound_effects/sound_effect_loader.h"
#include "clip_files.h"
#include "decoded_clip.h"

#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

namespace test_sound_effect_load_fuzz {

using namespace zolv::engine;
using namespace zolv::testing;

namespace {

// Fixed, so each run makes the same draws and a reported mutation number can be reached again, as
// long as the seed clips keep their sizes.
constexpr quint32 kSeed = 2026;
constexpr int kDefaultMutations = 2000;
constexpr int kLoadEndPatienceMs = 120000;

QByteArray readAll(const QString &path)
{
    return readFileBytes(path);
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    writeFileBytes(path, bytes);
}

// Looks into subfolders and at hidden files too; a check for leftovers that skipped either could
// pass with files still lying there.
int count(const QString &folder, const QString &pattern)
{
    int found = 0;
    QDirIterator it(folder, {pattern}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++found;
    }
    return found;
}

// One mutation of a seed, chosen by the generator.
QByteArray mutate(QByteArray bytes, QRandomGenerator &random)
{
    // Draws 0, 1 and 2 have a case each and 3 to 5 fall to the default, so about half of the
    // mutations overwrite a header word.
    switch (random.bounded(6)) {
    case 0: { // bit flips
        const int flips = 1 + int(random.bounded(8));
        // An empty array has no byte to index, hence the second condition. Two flips may hit the
        // same bit and cancel out, so the result can equal the seed.
        for (int k = 0; k < flips && !bytes.isEmpty(); ++k) {
            const int at = int(random.bounded(quint32(bytes.size())));
            bytes[at] = char(bytes[at] ^ (1 << random.bounded(8)));
        }
        return bytes;
    }
    case 1: // cut
        // bounded() excludes its limit; the added 1 lets the cut also keep the full length.
        return bytes.left(int(random.bounded(quint32(bytes.size() + 1))));
    case 2: // nothing at all
        return {};
    default: { // a header word: 0, 0xFFFFFFFF, or just past the end, little or big endian
        // Keeps all four bytes inside the clip and near its start. With 50 bytes the span is 46,
        // so the last offset is 45 and the last byte written is 48. A clip of four bytes or fewer
        // stays as it is.
        const int span = std::min<int>(int(bytes.size()) - 4, 96);
        if (span <= 0)
            return bytes;
        const int at = int(random.bounded(quint32(span)));
        // For 1000 bytes the choices are 0, 4294967295, 1001 and 16000. 1001 is 0x3E9, stored as
        // E9 03 00 00 in little endian and 00 00 03 E9 in big endian.
        const quint32 choices[] = {0u, 0xffffffffu, quint32(bytes.size()) + 1u, quint32(bytes.size()) * 16u};
        const quint32 value = choices[random.bounded(4)];
        const bool bigEndian = random.bounded(2) == 1;
        for (int k = 0; k < 4; ++k)
            bytes[at + k] = char((bigEndian ? value >> (8 * (3 - k)) : value >> (8 * k)) & 0xff);
        return bytes;
    }
    }
}

} // namespace

class TestSoundEffectLoadFuzz : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QString m_temporary;
    QString m_cache;
    QList<QPair<QString, QByteArray>> m_seeds; // suffix, content

    bool addSeed(const QString &name, const QStringList &soxOptions, int rate, int channels)
    {
        const QString path = m_root.filePath(name);
        // sox takes the options ahead of a file name as that file's format: -n is the empty input,
        // and the rest up to the path describes the output.
        QStringList arguments{QStringLiteral("-n"), QStringLiteral("-r"), QString::number(rate), QStringLiteral("-c"),
                              QString::number(channels)};
        arguments += soxOptions;
        arguments += {path, QStringLiteral("synth"), QStringLiteral("0.08"), QStringLiteral("sine"), QStringLiteral("500")};
        if (!runTool(QStringLiteral("sox"), arguments))
            return false;
        m_seeds.append({QFileInfo(name).suffix(), readAll(path)});
        return true;
    }

private slots:
    void initTestCase()
    {
        m_temporary = m_root.filePath(QStringLiteral("tmp"));
        m_cache = m_root.filePath(QStringLiteral("cache"));
        QVERIFY(QDir().mkpath(m_temporary) && QDir().mkpath(m_cache));
        // Set before the first loader exists, so that its copies and spool files land in folders
        // that hold nothing else and can be checked for leftovers.
        qputenv("TMPDIR", m_temporary.toUtf8());
        qputenv("XDG_CACHE_HOME", m_cache.toUtf8());
        QVERIFY(addSeed(QStringLiteral("a.wav"), {"-b", "16"}, 44100, 2));
        QVERIFY(addSeed(QStringLiteral("b.wav"), {"-e", "floating-point", "-b", "32"}, 48000, 6));
        QVERIFY(addSeed(QStringLiteral("c.wav"), {"-b", "8"}, 8000, 1));
        QVERIFY(addSeed(QStringLiteral("d.aiff"), {"-b", "24"}, 48000, 2));
        QVERIFY(addSeed(QStringLiteral("e.flac"), {"-b", "16"}, 48000, 2));
        QVERIFY(addSeed(QStringLiteral("f.ogg"), {}, 44100, 2));
        QVERIFY(addSeed(QStringLiteral("g.wav"), {"-b", "16"}, 44100, 2));
        QVERIFY(runTool(QStringLiteral("lame"), {"--quiet", m_root.filePath("g.wav"), m_root.filePath("g.mp3")}));
        const QByteArray mp3 = readAll(m_root.filePath("g.mp3"));
        m_seeds.append({QStringLiteral("mp3"), mp3});
        // Tagged MP3s: a v2.3 tag with a title and a cover, and a v2.4 tag with synchsafe frame sizes.
        const QByteArray cover = QByteArray("image/png") + '\0' + '\x03' + '\0' + QByteArray(600, '\x89');
        // A v2.3 frame holds its size as a plain big-endian number: the 612-byte cover gives 00 00
        // 02 64. The v2.4 frames below use seven bits a byte, so the same size becomes 00 00 04
        // 64.
        auto frame3 = [](const char *id, const QByteArray &body) {
            QByteArray size(4, '\0');
            for (int k = 0; k < 4; ++k)
                size[k] = char((body.size() >> (8 * (3 - k))) & 0xff);
            return QByteArray(id) + size + QByteArray(2, '\0') + body;
        };
        // The explicit length is needed because the text starts with a zero byte; without it the
        // array would be empty.
        const QByteArray frames3 = frame3("TIT2", QByteArray("\0Seed", 5)) + frame3("APIC", cover);
        m_seeds.append({QStringLiteral("mp3"), QByteArray("ID3\x03\x00\x00", 6) + synchsafe(quint32(frames3.size())) + frames3 + mp3});
        const QByteArray frames4 = QByteArray("APIC") + synchsafe(quint32(cover.size())) + QByteArray(2, '\0') + cover
            + QByteArray("TIT2") + synchsafe(5) + QByteArray(2, '\0') + QByteArray("\0Seed", 5);
        m_seeds.append({QStringLiteral("mp3"), QByteArray("ID3\x04\x00\x00", 6) + synchsafe(quint32(frames4.size())) + frames4 + mp3});
        QCOMPARE(m_seeds.size(), 10);
    }

    void mutatedClipsEndOnceAndLeaveNothing()
    {
        // A value that is no number reads as 0; the loop then never runs and the last check fails,
        // so a mistyped setting cannot pass.
        const int mutations = qEnvironmentVariableIsSet("ZOLV_FUZZ_MUTATIONS") ? qEnvironmentVariableIntValue("ZOLV_FUZZ_MUTATIONS")
                                                                                 : kDefaultMutations;
        QRandomGenerator random(kSeed);
        std::unique_ptr<SoundEffectLoader> loader;
        int pushes = 0;
        int ready = 0;
        int failed = 0;
        for (int n = 0; n < mutations; ++n) {
            // A fresh loader every 200 mutations also tests that replacing one gives back its disk
            // bytes, since the total below is compared with the new loader's list alone.
            if (n % 200 == 0) {
                loader = std::make_unique<SoundEffectLoader>();
                SoundEffectHost host;
                host.audioEngaged = [] { return false; };
                host.publishState = [&pushes] { ++pushes; };
                loader->attach(host);
            }
            const auto &seed = m_seeds[int(random.bounded(quint32(m_seeds.size())))];
            const QByteArray content = mutate(seed.second, random);
            // The number makes each path new, so no load is answered from a clip loaded earlier.
            const QString path = m_root.filePath(QStringLiteral("clip-%1.%2").arg(n).arg(seed.first));
            writeAll(path, content);
            const int cue = n % 32;
            const int pushesBefore = pushes;
            const std::size_t listBefore = loader->loadedEffects().size();
            const std::optional<QJsonObject> reply =
                loader->prepareEffect(QJsonObject{{QStringLiteral("id"), cue}, {QStringLiteral("path"), path}});
            // Acceptance says nothing about the content: even an empty file is taken here and
            // fails later, in its record.
            QVERIFY(reply && reply->value(QStringLiteral("ok")).toBool());
            const QByteArray what = QByteArray("mutation ") + QByteArray::number(n);
            // The bound only catches a load that never ends.
            QVERIFY2(runEventsUntil([&] { return !loader->isEffectLoading(); }, kLoadEndPatienceMs), what);
            // Late signals of the finished load must change nothing.
            QCoreApplication::processEvents();
            const QJsonObject record = loader->preparedEffectStatusSlots()[std::size_t(cue)];
            const QString status = record.value(QStringLiteral("status")).toString();
            QVERIFY2(status == QLatin1String("ready") || status == QLatin1String("failed"), what + " " + status.toUtf8());
            // Counted from before the request: neither queuing nor starting may publish, and a
            // load that ended twice would show as 2.
            QCOMPARE(pushes - pushesBefore, 1);
            if (status == QLatin1String("ready")) {
                ++ready;
                QVERIFY2(record.value(QStringLiteral("analysis")).toObject().contains(QStringLiteral("duration")), what);
                // At most one more, not exactly one, because making room for the new clip may
                // evict older ones.
                QVERIFY2(loader->loadedEffects().size() <= listBefore + 1, what);
            } else {
                ++failed;
                QVERIFY2(!record.value(QStringLiteral("error")).toString().isEmpty(), what);
                QVERIFY2(loader->loadedEffects().size() == listBefore, what);
            }
            QVERIFY2(count(m_temporary, QStringLiteral("zolv-sfx-*")) == 0, what);
            // The process-wide total must equal what the listed clips have reserved; a failed load
            // that kept its reservation would make it larger.
            std::int64_t spooledBytes = 0;
            for (const LoadedEffect &entry : loader->loadedEffects())
                if (entry.diskPcm)
                    spooledBytes += entry.diskPcm->reservation->bytes;
            QVERIFY2(effectDiskTotal() == spooledBytes, what);
            QFile::remove(path);
        }
        // The loader goes first, because the clips it lists own their spool files and
        // reservations.
        loader.reset();
        QCOMPARE(count(m_cache, QStringLiteral("zolv-effect-*.pcm")), 0);
        QCOMPARE(effectDiskTotal(), std::int64_t(0));
        qInfo() << mutations << "mutations:" << ready << "ready," << failed << "failed";
        // Guards the test itself: without a decoder everything would fail, and with mutations that
        // damage nothing everything would be ready.
        QVERIFY(ready > 0 && failed > 0);
    }
};

} // namespace test_sound_effect_load_fuzz

QTEST_GUILESS_MAIN(test_sound_effect_load_fuzz::TestSoundEffectLoadFuzz)
#include "test_sound_effect_load_fuzz.moc"
