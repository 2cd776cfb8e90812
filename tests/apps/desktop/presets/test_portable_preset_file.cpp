// The portable preset file on real files in a temporary folder: the round trip of both forms
// against bytes the test lays out itself, every refusal of the reader with its text, links, a FIFO
// and sparse files, cancellation between pieces, a failing device and an atomic target.

#include "apps/desktop/presets/portable_preset_file.h"
#include "plugins/state/plugin_state_reference.h"
#include "plugins/state/plugin_state_store.h"
#include "preset_samples.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace test_portable_preset_file {

using namespace preset_samples;
using namespace zolv::desktop;
using zolv::plugins::PluginStateStoreOptions;

namespace {

// The length is given because the literal contains a null byte: without it the array would end
// after the ten letters.
const QByteArray kMagic("ZOLVPRESET\x00\x01", 12);
// Put into an output argument before a call that must fail, so that any write to it shows.
const QByteArray kUntouched("untouched");

// Most significant byte first: be64(258) is six zero bytes, then 1 and 2.
QByteArray be64(quint64 value)
{
    QByteArray bytes;
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes.append(char((value >> shift) & 0xff));
    return bytes;
}

// The low four bytes stand last in big-endian order, so be32(3) is 00 00 00 03.
QByteArray be32(quint32 value)
{
    return be64(value).right(4);
}

// A state payload as the host writes it: the two streams in Base64.
QByteArray payloadOf(int index, int bytes)
{
    // Each index has its own letter, so payloads differ in content as well as in length, and so do
    // their digests.
    QByteArray component(bytes, char('a' + index));
    return QJsonDocument(QJsonObject{{"component", QString::fromLatin1(component.toBase64())},
                                     {"controller", QString::fromLatin1(QByteArray("c").toBase64())}})
        .toJson(QJsonDocument::Compact);
}

// A payload with the reference record made from it; the record's sha256 is the name of the payload
// in a self-contained file.
struct StoredState
{
    QByteArray payload;
    QJsonObject reference;
};

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The marker keeps a file that cannot be opened apart from an empty one.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// One record of the self-contained form: the name filled up with null bytes to 64, the length in 8
// bytes, then the payload. The payload therefore starts 72 bytes into the record, an offset the
// refusal rows count with.
QByteArray record(const QString &name, const QByteArray &bytes)
{
    return name.toLatin1().leftJustified(64, '\0', true) + be64(quint64(bytes.size())) + bytes;
}

} // namespace

// initTestCase() fills one store and builds two manifests, which the tests then use without
// changing them. Files all go below one temporary folder, and a test that needs to see what a
// reader stores gives it a store folder of its own.
class TestPortablePresetFile : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    PluginStateStoreOptions m_store;
    // In index order, which need not be the order of the records in a file, since those are sorted
    // by digest.
    QList<StoredState> m_states;
    QByteArray m_plainManifest;
    // Refers to all three stored states, so its portable form has three records.
    QByteArray m_referringManifest;

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // The self-contained file as the layout says it is, records in ascending name order.
    QByteArray selfContained(const QByteArray &manifest, const QList<StoredState> &states) const
    {
        // Sorts a copy, because the tests look up m_states by index.
        QList<StoredState> sorted = states;
        std::sort(sorted.begin(), sorted.end(), [](const StoredState &a, const StoredState &b) {
            return a.reference.value("sha256").toString() < b.reference.value("sha256").toString();
        });
        // The header is 12 bytes of magic, 8 of manifest length and 4 of record count, so the
        // manifest starts at byte 24.
        QByteArray bytes = kMagic + be64(quint64(manifest.size())) + be32(quint32(sorted.size())) + manifest;
        for (const StoredState &state : sorted)
            bytes += record(state.reference.value("sha256").toString(), state.payload);
        return bytes;
    }

    // Writes the bytes to a file and reads them as a preset. An empty result means success;
    // otherwise it is the reader's error text.
    QString read(const QByteArray &bytes, QByteArray &manifest, const PresetCancel &cancel = {})
    {
        const QString file = path(QStringLiteral("in.zolvpreset"));
        if (!writeFile(file, bytes))
            return QStringLiteral("<cannot write>");
        QString error;
        const PluginStateStoreOptions fresh = zolv::plugins::pluginStateStoreOptions(path(QStringLiteral("fresh-store")));
        return readPortablePresetFile(file, fresh, manifest, error, cancel) ? QString() : error;
    }

private slots:
    // Qt Test runs this once before the other tests. The states must exist before the referring
    // manifest is built, as its callback takes their references.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_store = zolv::plugins::pluginStateStoreOptions(path(QStringLiteral("store")));
        for (int index = 0; index < 3; ++index) {
            StoredState state;
            // The components are 1000, 71000 and 141000 bytes, in Base64 1336, 94668 and 188000
            // characters: one small record and two long enough to be moved in several pieces.
            state.payload = payloadOf(index, 1000 + 70000 * index);
            // The reference is computed from the finished payload, and the same class id goes into
            // the record and into the store call below.
            state.reference = zolv::plugins::pluginStateReferenceRecord(state.payload, classIdOf(index + 1));
            QString error;
            QVERIFY2(zolv::plugins::writePluginStateFile(m_store, state.reference, classIdOf(index + 1), state.payload, error),
                     qPrintable(error));
            m_states.append(state);
        }
        m_plainManifest = compact(sessionPreset(QStringLiteral("Plain")));
        m_referringManifest = compact(sessionPreset(QStringLiteral("Hosted"), sessionWithReferences(3, [this](int index) {
                                                        return m_states.at(index).reference;
                                                    })));
    }

    // Compares the production constant with the one laid out by hand here, on which the expected
    // files are built.
    void magicIsTwelveBytes() { QCOMPARE(portablePresetMagic(), kMagic); }

    // Without references the file is the manifest itself; with them, header, manifest and records
    // in ascending name order; reading either gives the manifest back and fills the store.
    void roundTrip()
    {
        QString error;
        const QString plain = path(QStringLiteral("plain.json"));
        QVERIFY2(writePortablePresetFile(plain, m_plainManifest, m_store, error), qPrintable(error));
        QCOMPARE(readFile(plain), m_plainManifest);

        const QString portable = path(QStringLiteral("hosted.zolvpreset"));
        QVERIFY2(writePortablePresetFile(portable, m_referringManifest, m_store, error), qPrintable(error));
        // Compared byte for byte with the layout built here, not just read back: a mistake shared
        // by writer and reader would cancel out in a round trip.
        QCOMPARE(readFile(portable), selfContained(m_referringManifest, m_states));

        // This store starts empty, so the states restored from it below can only have come from
        // the file's records.
        const PluginStateStoreOptions other = zolv::plugins::pluginStateStoreOptions(path(QStringLiteral("other-store")));
        QByteArray manifest;
        QVERIFY2(readPortablePresetFile(portable, other, manifest, error), qPrintable(error));
        QCOMPARE(manifest, m_referringManifest);
        for (const StoredState &state : std::as_const(m_states)) {
            QByteArray restored;
            QVERIFY2(zolv::plugins::restorePluginState(other, state.reference, state.reference.value("classId").toString(),
                                                       restored, error),
                     qPrintable(error));
            QCOMPARE(restored, state.payload);
        }
        QVERIFY2(readPortablePresetFile(plain, other, manifest, error), qPrintable(error));
        QCOMPARE(manifest, m_plainManifest);
        // A relative path is taken from the current folder.
        const QString before = QDir::currentPath();
        // The current folder belongs to the whole process. It is put back before the result is
        // checked, because a failing QVERIFY2 returns from the function and would leave later
        // tests in the wrong folder.
        QDir::setCurrent(m_dir.path());
        // No folder "sub" exists here, so the read succeeds only when ".." is resolved in the
        // path's text before anything is opened.
        const bool relative = readPortablePresetFile(QStringLiteral("./sub/../plain.json"), other, manifest, error);
        QDir::setCurrent(before);
        QVERIFY2(relative, qPrintable(error));
    }

    // Most rows start from a valid file and spoil one thing, so the expected text shows which
    // check answered. Offsets into the valid file go by the sorted states, since its first record
    // is the one with the lowest digest.
    void readerRefuses_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        const QByteArray manifest = m_referringManifest;
        const QByteArray good = selfContained(manifest, m_states);
        // 24 bytes of header and then the manifest.
        const qsizetype firstRecord = 24 + manifest.size();
        const QString name0 = m_states.at(0).reference.value("sha256").toString();
        QList<StoredState> sorted = m_states;
        std::sort(sorted.begin(), sorted.end(), [](const StoredState &a, const StoredState &b) {
            return a.reference.value("sha256").toString() < b.reference.value("sha256").toString();
        });
        const QByteArray records = good.mid(firstRecord);
        const QByteArray head = kMagic + be64(quint64(manifest.size()));

        // One byte above 1 MiB; plainOfOneMebibyte() covers the last size that is accepted.
        QTest::newRow("plain over 1 MiB") << QByteArray(1048577, ' ') << "Legacy preset exceeds the 1 MiB limit";
        QTest::newRow("M = 0") << kMagic + be64(0) + be32(3) + manifest << "Invalid portable preset header limits";
        QTest::newRow("M = 1048577") << kMagic + be64(1048577) + be32(3) + manifest << "Invalid portable preset header limits";
        QTest::newRow("N = 257") << head + be32(257) + manifest << "Invalid portable preset header limits";
        // A count of zero passes the header limits, as the text shows, and is refused only against
        // the three references of the manifest.
        QTest::newRow("N = 0") << head + be32(0) + manifest << "Portable preset blob count does not match manifest";
        QTest::newRow("self-contained without references")
            << kMagic + be64(quint64(m_plainManifest.size())) + be32(1) + m_plainManifest
            << "Portable preset blob count does not match manifest";
        QTest::newRow("plain with references") << manifest
                                               << "Referenced plugin state requires a self-contained .zolvpreset file";
        // The digest is right but its spelling is not: names are compared as text. The first valid
        // record, 72 bytes and its payload, is cut off and replaced by the renamed one.
        QTest::newRow("name in upper case")
            << head + be32(3) + manifest + record(sorted.at(0).reference.value("sha256").toString().toUpper(), sorted.at(0).payload)
                   + records.mid(72 + sorted.at(0).payload.size())
            << "Unexpected or duplicate portable preset blob";
        // Three records as announced, so the count is right and the refusal comes from the second
        // appearance of the same name.
        QTest::newRow("repeated record") << head + be32(3) + manifest + record(name0, m_states.at(0).payload)
                                                + record(name0, m_states.at(0).payload)
                                                + record(m_states.at(1).reference.value("sha256").toString(), m_states.at(1).payload)
                                         << "Unexpected or duplicate portable preset blob";
        // A name that is not among the manifest's digests is refused, so it cannot become part of
        // a file path.
        QTest::newRow("a path as the name") << head + be32(3) + manifest + record("../../../../tmp/x", m_states.at(0).payload) + records
                                            << "Unexpected or duplicate portable preset blob";
        QByteArray wrongLength = good;
        // The length field follows the 64 name bytes. It is raised by one and the payload left
        // alone, so it disagrees with the byteLength of the reference.
        wrongLength.replace(firstRecord + 64, 8, be64(quint64(sorted.at(0).payload.size() + 1)));
        QTest::newRow("length unlike the reference") << wrongLength << "Portable preset blob length mismatch";
        QTest::newRow("cut inside a record") << good.left(good.size() - 10) << "Truncated or oversized portable preset record";
        // 1048576 is the largest manifest length the header may state, so this passes the limits
        // and fails when the file turns out to hold just 100 bytes after the header.
        QTest::newRow("M past the end") << kMagic + be64(1048576) + be32(3) + manifest.left(100)
                                        << "Truncated or oversized portable preset record";
        // All records are complete and valid here; the reader must still find that the file does
        // not end after the last one.
        QTest::newRow("one byte more") << good + QByteArray(1, '\0') << "Trailing or changing portable preset data";
        QTest::newRow("empty") << QByteArray() << "Preset file exceeds the 256 MiB limit or is empty";
        QByteArray version7 = m_plainManifest;
        // Works as a text replacement because compact JSON has no space after the colon.
        version7.replace("\"version\":5", "\"version\":7");
        QTest::newRow("version 7") << version7 << "Unsupported preset format";
        QTest::newRow("truncated JSON") << m_plainManifest.left(m_plainManifest.size() / 2) << "Invalid preset JSON";
        QByteArray wrongBlob = good;
        // Flips one bit 20 bytes into the first payload. Name and length still match, so the
        // digest alone gives the change away.
        wrongBlob[firstRecord + 72 + 20] = char(wrongBlob[firstRecord + 72 + 20] ^ 1);
        // Marks a row whose text comes from the state store; readerRefuses() then asks for some
        // error, not for exact words.
        QTest::newRow("blob unlike its digest") << wrongBlob << "<store>";
    }

    // Each refusal leaves the output manifest as it was.
    void readerRefuses()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        QByteArray manifest = kUntouched;
        const QString error = read(bytes, manifest);
        if (message == QLatin1String("<store>"))
            QVERIFY2(!error.isEmpty(), "a blob unlike its reference was stored");
        else
            QCOMPARE(error, message);
        // The manifest comes before the records in the file, so this also shows that it is not
        // handed out until the records have been accepted.
        QCOMPARE(manifest, kUntouched);
    }

    // A plain file of exactly 1 MiB is read.
    void plainOfOneMebibyte()
    {
        QByteArray manifest = m_plainManifest;
        // Pads with spaces before the closing brace, where JSON allows them, so the document keeps
        // its meaning while its size becomes exact.
        manifest.insert(manifest.size() - 1, QByteArray(1048576 - manifest.size(), ' '));
        QCOMPARE(manifest.size(), 1048576);
        QByteArray out;
        QCOMPARE(read(manifest, out), QString());
        // The padding comes back too: the reader returns the file's bytes, not a rewritten
        // document.
        QCOMPARE(out, manifest);
    }

    // A file too large is refused by its size, however little of it is written.
    void sparseFileIsRefused()
    {
        const QString file = path(QStringLiteral("sparse.zolvpreset"));
        QFile sparse(file);
        QVERIFY(sparse.open(QIODevice::WriteOnly));
        // Growing the file without writing leaves a hole, so 300 MiB of size takes hardly any disk
        // space.
        QVERIFY(sparse.resize(300LL * 1024 * 1024));
        sparse.close();
        QString error;
        QByteArray manifest = kUntouched;
        QVERIFY(!readPortablePresetFile(file, m_store, manifest, error));
        QCOMPARE(error, QStringLiteral("Preset file exceeds the 256 MiB limit or is empty"));
        QCOMPARE(manifest, kUntouched);
        QFile::remove(file);
    }

    // Links are never followed, a FIFO is refused at once, names this system allows are read.
    void whatIsOpened()
    {
        QString error;
        const QString plain = path(QStringLiteral("plain.json"));
        // Written again here so that the test also runs alone, without roundTrip().
        QVERIFY(writeFile(plain, m_plainManifest));
        QByteArray manifest;

        const QString fileLink = path(QStringLiteral("link.json"));
        QVERIFY(QFile::link(plain, fileLink));
        QVERIFY(!readPortablePresetFile(fileLink, m_store, manifest, error));
        QVERIFY2(!error.isEmpty(), "a linked file was read");

        QVERIFY(QDir(m_dir.path()).mkdir(QStringLiteral("real")));
        QVERIFY(writeFile(path(QStringLiteral("real/plain.json")), m_plainManifest));
        QVERIFY(QFile::link(path(QStringLiteral("real")), path(QStringLiteral("linked"))));
        // The last part of this path is an ordinary file and only the folder above it is a link,
        // so a check of the final name alone would let it through.
        QVERIFY(!readPortablePresetFile(path(QStringLiteral("linked/plain.json")), m_store, manifest, error));
        QVERIFY2(!error.isEmpty(), "a file below a linked folder was read");

        const QString fifo = path(QStringLiteral("pipe.json"));
        // An ordinary blocking open of a FIFO for reading waits for a writer. None comes here, so
        // a reader that opened it that way would hang the test.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY(!readPortablePresetFile(fifo, m_store, manifest, error));
        QCOMPARE(error, QStringLiteral("Filesystem handle is not the expected disk type or is a reparse point"));

        QVERIFY(QDir(m_dir.path()).mkdir(QStringLiteral("a:b?*")));
        QVERIFY(writeFile(path(QStringLiteral("a:b?*/x|y.json")), m_plainManifest));
        QVERIFY2(readPortablePresetFile(path(QStringLiteral("a:b?*/x|y.json")), m_store, manifest, error), qPrintable(error));
        QCOMPARE(manifest, m_plainManifest);

        QVERIFY(!readPortablePresetFile(QString(), m_store, manifest, error));
        QCOMPARE(error, QStringLiteral("Preset path is empty or contains a null character"));
        // System calls end a path at the null character, so without this refusal the name would
        // silently mean plain.json, which exists.
        QVERIFY(!readPortablePresetFile(plain + QChar(0), m_store, manifest, error));
        QCOMPARE(error, QStringLiteral("Preset path is empty or contains a null character"));
        QVERIFY(!readPortablePresetFile(m_dir.path(), m_store, manifest, error));
        QVERIFY2(!error.isEmpty(), "a folder was read");
    }

    // Bytes appended while the reader runs (here from inside its cancel check) are seen.
    void growingFileIsRefused()
    {
        const QString file = path(QStringLiteral("in.zolvpreset"));
        QVERIFY(writeFile(file, selfContained(m_referringManifest, m_states)));
        bool appended = false;
        // The reader asks this while it works. The first call adds one byte to the file, and every
        // call answers "go on", so the refusal cannot come from cancelling.
        const PresetCancel appendOnce = [&] {
            if (!appended) {
                QFile grow(file);
                appended = grow.open(QIODevice::Append) && grow.write("x", 1) == 1;
            }
            return false;
        };
        QString error;
        QByteArray manifest = kUntouched;
        const PluginStateStoreOptions fresh = zolv::plugins::pluginStateStoreOptions(path(QStringLiteral("grow-store")));
        QVERIFY(!readPortablePresetFile(file, fresh, manifest, error, appendOnce));
        // Shows that the reader did ask and that the append worked; otherwise the refusal would
        // prove nothing about a growing file.
        QVERIFY(appended);
        QCOMPARE(error, QStringLiteral("Trailing or changing portable preset data"));
        QCOMPARE(manifest, kUntouched);
    }

    // A cancel at any of the checks stops the writer without touching an existing target or
    // leaving a temporary file, and the reader without output; the checks between pieces answer
    // with the preset's own text, the others with the store's or the folder walk's.
    void cancelAtEveryCheck()
    {
        // The text for a cancel between pieces must stay first: the count below compares with
        // first().
        const QStringList cancelTexts{QStringLiteral("Preset operation cancelled"),
                                      QStringLiteral("Filesystem operation cancelled"),
                                      QStringLiteral("插件状态操作已取消，保留上次成功状态")};
        const QByteArray portable = selfContained(m_referringManifest, m_states);
        for (const bool writing : {true, false}) {
            int pieceCancels = 0;
            bool finished = false;
            // "allowed" is how many checks may pass: 0 cancels at the first check, 5 at the sixth.
            // Each round goes one check further, until a run needs no more than that and finishes;
            // 200 keeps a run that never finishes from looping forever.
            for (int allowed = 0; !finished && allowed < 200; ++allowed) {
                // A new folder for each round, with the reader's store inside it, so that no round
                // finds states or files left by the one before.
                QTemporaryDir folder(m_dir.filePath(QStringLiteral("cancel-XXXXXX")));
                const QString target = folder.filePath(QStringLiteral("old.zolvpreset"));
                QVERIFY(writeFile(target, writing ? QByteArray("the old preset") : portable));
                int checks = 0;
                // Once it has answered yes it keeps doing so, like a real cancel flag.
                const PresetCancel cancel = [&] { return ++checks > allowed; };
                QString error;
                QByteArray manifest = kUntouched;
                finished = writing ? writePortablePresetFile(target, m_referringManifest, m_store, error, cancel)
                                   : readPortablePresetFile(target, zolv::plugins::pluginStateStoreOptions(folder.filePath("store")),
                                                            manifest, error, cancel);
                // Leaves before the checks below, which hold only for a cancelled run: a finished
                // writer has replaced the target.
                if (finished)
                    break;
                QVERIFY2(cancelTexts.contains(error), qPrintable(QStringLiteral("%1 after %2: %3").arg(writing).arg(allowed).arg(error)));
                pieceCancels += error == cancelTexts.first();
                QCOMPARE(manifest, kUntouched);
                QCOMPARE(readFile(target), writing ? QByteArray("the old preset") : portable);
                // Hidden files are listed too, so a temporary file with a leading dot would show.
                // Folders are not, which leaves out the reader's store.
                QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("old.zolvpreset")});
            }
            QVERIFY2(finished, "never finished");
            // The records are several pieces long: some checks fell between them.
            QVERIFY2(pieceCancels >= 4, qPrintable(QString::number(pieceCancels)));
        }
    }

    // Failures before, during and after the choice of what to write; where a target could have
    // been created, the test also checks that none is left.
    void writerFailures()
    {
        QString error;
        QVERIFY(!writePortablePresetFile(path(QStringLiteral("missing/x.json")), m_plainManifest, m_store, error));
        QVERIFY2(error.startsWith(QStringLiteral("Cannot create preset: ")), qPrintable(error));

        QVERIFY(!writePortablePresetFile(path(QStringLiteral("bad.json")), "{}", m_store, error));
        QVERIFY2(!error.isEmpty(), "a manifest that fails its check was written");
        QVERIFY(!QFile::exists(path(QStringLiteral("bad.json"))));

        // A referenced state the store lacks.
        const PluginStateStoreOptions empty = zolv::plugins::pluginStateStoreOptions(path(QStringLiteral("empty-store")));
        QVERIFY(!writePortablePresetFile(path(QStringLiteral("lacking.zolvpreset")), m_referringManifest, empty, error));
        QVERIFY2(!error.isEmpty(), "a missing state was written");
        QVERIFY(!QFile::exists(path(QStringLiteral("lacking.zolvpreset"))));

        // A device that takes nothing.
        QFile full(QStringLiteral("/dev/full"));
        // Linux answers each write to this device with "no space left". Unbuffered matters:
        // otherwise QFile would take the ten bytes into its own buffer and the write would seem to
        // succeed.
        QVERIFY(full.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        QVERIFY(!writePresetChunks(full, QByteArray(10, 'x'), error, {}));
        QVERIFY2(error.startsWith(QStringLiteral("Preset write failed: ")), qPrintable(error));
        int asked = 0;
        // With nothing to write the call succeeds, even on this device and with a cancel that
        // would say yes: asked stays 0, so the check is not reached.
        QVERIFY(writePresetChunks(full, QByteArray(), error, [&asked] { ++asked; return true; }));
        QCOMPARE(asked, 0);
    }

    // An exact read refuses a count beyond what is left before reading anything.
    void exactReads()
    {
        QFile file(path(QStringLiteral("ten.bin")));
        QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
        QCOMPARE(file.write("0123456789"), 10);
        // Leaves six of the ten bytes, so 7 is one too many and 6 is exactly the rest.
        QVERIFY(file.seek(4));
        QByteArray bytes = "before";
        QString error;
        QVERIFY(!readPresetRecord(file, 7, bytes, error, {}));
        QCOMPARE(error, QStringLiteral("Truncated or oversized portable preset record"));
        // The position has not moved, so the refused call consumed nothing and the later read
        // still starts at "4".
        QCOMPARE(file.pos(), 4);
        QVERIFY(!readPresetRecord(file, -1, bytes, error, {}));
        // Zero is a valid count and replaces the old content with an empty array; a negative count
        // is refused above.
        QVERIFY(readPresetRecord(file, 0, bytes, error, {}));
        QCOMPARE(bytes, QByteArray());
        QVERIFY(readPresetRecord(file, 6, bytes, error, {}));
        QCOMPARE(bytes, QByteArray("456789"));
    }
};

} // namespace test_portable_preset_file

// Makes a main() with a QCoreApplication, so the test needs no display. The class is declared in a
// .cpp file, so the moc output has to be included after it.
QTEST_GUILESS_MAIN(test_portable_preset_file::TestPortablePresetFile)
#include "test_portable_preset_file.moc"
