// The content fingerprint of module folders and single files, on small trees in temporary folders;
// the limits are given small so that their bounds are exact.
#include "plugins/bundles/plugin_fingerprint.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace zolv::plugins;

namespace test_plugin_fingerprint {

// Computed apart from the code (Python's hashlib over the documented byte stream).
constexpr const char *kTwoFileDigest = "600acc4e421c7354541c85c8e22b8fb225b80799a2de82ee014caa9db75aaa4b";
constexpr const char *kSingleFileDigest = "d17d858c394eba6f5549647a03f0cff4103452e461f232d5505bae4e7b704dcd";

// Missing parent folders are made first, so a caller can name a nested path directly. An existing
// file is emptied before writing. Empty content counts as success, since 0 bytes written equals
// size 0.
bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// The two-file tree of the digest vector: "a.txt" sorts before "a/b" ('.' < '/').
void makeTree(const QString &root)
{
    // These 5 bytes and the 4 of "beta" make the 9 content bytes that later tests count on.
    writeFile(root + "/a.txt", "alpha");
    writeFile(root + "/a/b", "beta");
}

// Gives each call 30 seconds and no cancel flag, so a test that uses this helper can fail only
// through the tree, the limits or what the hook does.
PluginFingerprint fingerprintOf(const QString &path, FingerprintLimits limits = {}, const FingerprintChunkHook &hook = {})
{
    return pluginFingerprint(path, QDeadlineTimer(30000), static_cast<const std::atomic<bool> *>(nullptr), limits, hook);
}

// Travels through the data table as a plain int and is turned back in the switch. No row uses
// None; its case only completes the switch.
enum class Change { None, Copy, Touch, Rename, Add, Edit, EditSameSize };

// Every test builds its tree in a QTemporaryDir of its own, which is removed when the test
// function returns, so the tests share no files and may run in any order.
class TestPluginFingerprint : public QObject
{
    Q_OBJECT

private slots:
    void digestVectors()
    {
        QTemporaryDir dir;
        makeTree(dir.path() + "/m.vst3");
        PluginFingerprint result = fingerprintOf(dir.path() + "/m.vst3");
        QCOMPARE(result.digest, QByteArray(kTwoFileDigest));
        QVERIFY(result.reason.isEmpty() && result.error.isEmpty());
        // 5 bytes of "alpha" plus 4 of "beta": file names and folders add nothing to this count,
        // although names do enter the digest.
        QCOMPARE(result.bytes, qint64(9));
        writeFile(dir.path() + "/single.vst3", "alpha");
        result = fingerprintOf(dir.path() + "/single.vst3");
        QCOMPARE(result.digest, QByteArray(kSingleFileDigest));
    }

    void changesToTheBundle_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<bool>("sameDigest");
        // The copy also gets another name and parent folder, so an equal digest shows that neither
        // the bundle's own name nor its location is hashed.
        QTest::newRow("copied elsewhere") << int(Change::Copy) << true;
        QTest::newRow("touched, content unchanged") << int(Change::Touch) << true;
        QTest::newRow("file renamed") << int(Change::Rename) << false;
        QTest::newRow("file added") << int(Change::Add) << false;
        QTest::newRow("file changed") << int(Change::Edit) << false;
        QTest::newRow("byte changed, same size") << int(Change::EditSameSize) << false;
    }
    void changesToTheBundle()
    {
        QFETCH(int, change);
        QFETCH(bool, sameDigest);
        QTemporaryDir dir;
        const QString bundle = dir.path() + "/m.vst3";
        makeTree(bundle);
        const QByteArray before = fingerprintOf(bundle).digest;
        // 64 hex digits mean that a digest was made. Without this check two failed runs would both
        // give an empty digest and compare as equal.
        QCOMPARE(before.size(), 64);
        QString measured = bundle;
        switch (Change(change)) {
        case Change::Copy:
            measured = dir.path() + "/elsewhere/other.vst3";
            makeTree(measured);
            break;
        case Change::Touch: {
            // Access and modification time both go to a fixed moment in the past, so the time
            // surely differs from that of the file just written.
            const timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
            QCOMPARE(utimes(QFile::encodeName(bundle + "/a/b").constData(), times), 0);
            break;
        }
        case Change::Rename:
            // Only the case of one letter changes; content, size and number of files stay, so a
            // different digest can come only from the name.
            QVERIFY(QFile::rename(bundle + "/a/b", bundle + "/a/B"));
            break;
        case Change::Add:
            // The new file is empty and hidden: no content byte is added, so the digest has to
            // cover the entry itself, and the listing has to include dot files.
            QVERIFY(writeFile(bundle + "/a/.hidden", ""));
            break;
        case Change::Edit:
            QVERIFY(writeFile(bundle + "/a.txt", "alpha!"));
            break;
        case Change::EditSameSize:
            // Size stays at 5 bytes and only the last letter differs, so a fingerprint built from
            // names and sizes would miss it.
            QVERIFY(writeFile(bundle + "/a.txt", "alphA"));
            break;
        case Change::None:
            break;
        }
        const PluginFingerprint after = fingerprintOf(measured);
        // Needed for the rows that expect a difference: an empty digest from a failed run would
        // also differ from the first one.
        QCOMPARE(after.digest.size(), 64);
        QCOMPARE(after.digest == before, sameDigest);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("error");
        QTest::newRow("symbolic link inside") << "link" << "fingerprint-limit" << "插件目录不允许符号链接或目录联接";
        QTest::newRow("empty bundle") << "empty" << "fingerprint" << "插件目录为空";
        // Folders alone are no content, so this ends like the bundle with nothing in it.
        QTest::newRow("bundle of empty folders") << "folders" << "fingerprint" << "插件目录为空";
        QTest::newRow("name that is not UTF-8") << "latin1" << "fingerprint" << "插件内容不可读";
        QTest::newRow("missing module") << "missing" << "fingerprint" << "插件内容不可读";
        // A pipe is neither folder nor regular file and is reported with the limit wording,
        // however small the tree is. A plain blocking open for reading would hang here, as nothing
        // writes to the pipe.
        QTest::newRow("named pipe inside") << "fifo" << "fingerprint-limit" << "插件目录超过指纹扫描限制";
    }
    void failures()
    {
        QFETCH(QString, layout);
        QFETCH(QString, reason);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString bundle = dir.path() + "/m.vst3";
        // The layout "empty" has no branch below: this bare folder is its whole setup.
        QDir().mkpath(bundle);
        if (layout == "link") {
            makeTree(bundle);
            // The first argument is the target and the second the new link. The target lies inside
            // the bundle, and the link is still refused.
            QVERIFY(QFile::link(bundle + "/a.txt", bundle + "/a/link"));
        } else if (layout == "folders") {
            QDir().mkpath(bundle + "/Contents/x86_64-win");
        } else if (layout == "latin1") {
            makeTree(bundle);
            // The byte 0xE9 at the end of a name is not valid UTF-8. The path is joined as raw
            // bytes and opened with fopen, because a QString path could not carry that byte
            // through encoding.
            const QByteArray name = QFile::encodeName(bundle) + "/caf\xe9";
            FILE *file = fopen(name.constData(), "w");
            QVERIFY(file);
            fclose(file);
        } else if (layout == "missing") {
            QDir(bundle).removeRecursively();
        } else if (layout == "fifo") {
            makeTree(bundle);
            QCOMPARE(mkfifo(QFile::encodeName(bundle + "/pipe").constData(), 0600), 0);
        }
        const PluginFingerprint result = fingerprintOf(bundle);
        // A failed run must not hand out a digest of the part it had read.
        QVERIFY(result.digest.isEmpty());
        QCOMPARE(result.reason, reason);
        QCOMPARE(result.error, error);
    }

    // The bounds are exact: at the limit it passes, one beyond it fails.
    void limits_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("entries");
        QTest::addColumn<QString>("error"); // empty: passes
        // Limits: 1000 bytes, 3 files, 5 entries.
        QTest::newRow("single file of maxBytes") << false << 1000 << 1 << 1 << "";
        QTest::newRow("single file of maxBytes + 1") << false << 1001 << 1 << 1 << "插件文件超过指纹扫描限制";
        // Two files of 500 bytes each: neither is near the limit alone, so the sum over the bundle
        // is what counts.
        QTest::newRow("bundle of maxBytes") << true << 1000 << 2 << 2 << "";
        QTest::newRow("bundle of maxBytes + 1") << true << 1001 << 2 << 2 << "插件目录超过指纹扫描限制";
        QTest::newRow("maxFiles files") << true << 30 << 3 << 3 << "";
        // 4 files are also 4 entries, still under the 5 allowed, and 40 bytes are far under 1000,
        // so only the file limit can be the cause.
        QTest::newRow("maxFiles + 1 files") << true << 40 << 4 << 4 << "插件目录超过指纹扫描限制";
        // 3 files plus the 2 nested folders make 5; the bundle's root folder is not counted.
        QTest::newRow("maxEntries entries") << true << 30 << 3 << 5 << "";
        QTest::newRow("maxEntries + 1 entries") << true << 30 << 3 << 6 << "插件目录超过指纹扫描限制";
    }
    void limits()
    {
        QFETCH(bool, folder);
        QFETCH(int, bytes);
        QFETCH(int, files);
        QFETCH(int, entries);
        QFETCH(QString, error);
        QTemporaryDir dir;
        QString module = dir.path() + "/m.vst3";
        if (!folder) {
            QVERIFY(writeFile(module, QByteArray(bytes, 'x')));
        } else {
            // The bytes spread over the files; entries beyond the files are nested folders.
            QString base = module;
            // With 6 entries and 3 files this gives m.vst3/d0/d1/d2, and all files go into the
            // innermost folder.
            for (int i = 0; i < entries - files; ++i)
                base += QStringLiteral("/d%1").arg(i);
            QDir().mkpath(base);
            for (int i = 0; i < files; ++i) {
                // The first files take the remainder, one byte each: 1001 bytes over 2 files
                // become 501 and 500.
                const int share = bytes / files + (i < bytes % files ? 1 : 0);
                QVERIFY(writeFile(base + QStringLiteral("/f%1").arg(i), QByteArray(share, 'y')));
            }
        }
        const FingerprintLimits limits{1000, 3, 5};
        const PluginFingerprint result = fingerprintOf(module, limits);
        QCOMPARE(result.error, error);
        // Either a digest or an error is given, not both and not neither.
        QCOMPARE(result.digest.isEmpty(), !error.isEmpty());
        if (error.isEmpty())
            QCOMPARE(result.bytes, qint64(bytes));
        else
            QCOMPARE(result.reason, QStringLiteral("fingerprint-limit"));
    }

    // A file appended to between two of its 64 KiB chunks.
    void fileThatGrowsWhileHashed()
    {
        QTemporaryDir dir;
        const QString bundle = dir.path() + "/m.vst3";
        // One full chunk of 65536 bytes leaves 34464 unread, so the hook gets its turn in the
        // middle of the file.
        QVERIFY(writeFile(bundle + "/big", QByteArray(100000, 'z')));
        bool appended = false;
        // The hook receives the file's path and the bytes read from it so far. The flag keeps the
        // append to one time and later proves that it happened. A failing QVERIFY in here leaves
        // only the lambda, not the test.
        const auto grow = [&](const QString &path, qint64 fileBytes) {
            if (!appended && fileBytes == 65536) {
                QFile file(path);
                QVERIFY(file.open(QIODevice::Append));
                file.write(QByteArray(10, 'g'));
                appended = true;
            }
        };
        const PluginFingerprint result = fingerprintOf(bundle, {}, grow);
        QVERIFY(appended);
        QVERIFY(result.digest.isEmpty());
        // Growth may be noticed while reading or by comparing the file's state afterwards; both
        // messages are accepted.
        QVERIFY2(result.error == QStringLiteral("插件内容在扫描中增长")
                     || result.error == QStringLiteral("插件内容在扫描中发生变化"),
                 qPrintable(result.error));
        // The 10 appended bytes were read and counted too: 100000 + 10.
        QCOMPARE(result.bytes, qint64(100010));
    }

    // A rewrite to the same size between chunks shows in the modification time, even when it moves
    // by one nanosecond only (a millisecond time would not see it).
    void fileRewrittenWhileHashed()
    {
        QTemporaryDir dir;
        const QString bundle = dir.path() + "/m.vst3";
        QVERIFY(writeFile(bundle + "/big", QByteArray(100000, 'z')));
        // No content is written: moving the modification time alone stands for the rewrite.
        const auto rewrite = [&](const QString &path, qint64 fileBytes) {
            if (fileBytes == 65536) {
                const QByteArray native = QFile::encodeName(path);
                struct stat info{};
                QCOMPARE(stat(native.constData(), &info), 0);
                timespec times[2] = {info.st_atim, info.st_mtim};
                // Nanoseconds must stay below 1000000000, so the highest value steps down instead
                // of up: 5 becomes 6, but 999999999 becomes 999999998.
                times[1].tv_nsec = info.st_mtim.tv_nsec == 999999999 ? 999999998 : info.st_mtim.tv_nsec + 1;
                QCOMPARE(utimensat(AT_FDCWD, native.constData(), times, 0), 0);
            }
        };
        const PluginFingerprint result = fingerprintOf(bundle, {}, rewrite);
        QCOMPARE(result.error, QStringLiteral("插件内容在扫描中发生变化"));
        QCOMPARE(result.reason, QStringLiteral("fingerprint"));
    }

    void cancelAndDeadline()
    {
        QTemporaryDir dir;
        const QString bundle = dir.path() + "/m.vst3";
        makeTree(bundle);
        // Set before the call, so the run is cancelled from the start.
        const std::atomic<bool> cancel{true};
        PluginFingerprint result = pluginFingerprint(bundle, QDeadlineTimer(30000), &cancel, FingerprintLimits{});
        QCOMPARE(result.reason, QStringLiteral("cancelled"));
        QCOMPARE(result.error, QStringLiteral("插件扫描已取消"));
        QVERIFY(result.digest.isEmpty());
        // A timer of 0 ms has already expired when the call begins.
        result = pluginFingerprint(bundle, QDeadlineTimer(0), static_cast<const std::atomic<bool> *>(nullptr),
                                   FingerprintLimits{});
        QCOMPARE(result.reason, QStringLiteral("timeout"));
        QCOMPARE(result.error, QStringLiteral("插件指纹扫描超时"));
        // A cancel that comes between two chunks stops the reading there.
        QVERIFY(writeFile(bundle + "/big", QByteArray(200000, 'c')));
        std::atomic<bool> later{false};
        result = pluginFingerprint(bundle, QDeadlineTimer(30000), &later, FingerprintLimits{},
                                   [&](const QString &, qint64 fileBytes) {
                                       // The two small files never reach 65536 bytes, so only
                                       // "big" sets the flag, after its first chunk.
                                       if (fileBytes == 65536)
                                           later.store(true);
                                   });
        QCOMPARE(result.reason, QStringLiteral("cancelled"));
        // The whole tree holds 200009 bytes with the 9 of makeTree(), so a smaller count shows
        // that reading stopped early.
        QVERIFY(result.bytes < 200000 + 9);
    }
};

} // namespace test_plugin_fingerprint

QTEST_GUILESS_MAIN(test_plugin_fingerprint::TestPluginFingerprint)
#include "test_plugin_fingerprint.moc"
