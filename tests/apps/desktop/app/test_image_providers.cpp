// The image providers of the workspace: process icon ids, boxes, dimming and the cache over a
// counting icon source; the desktop's icon lookup over a made-up theme and application entry; plug-in
// artwork inside a bundle and what each gives when nothing can be loaded.

#include "apps/desktop/app/image_providers.h"
#include "apps/desktop/app/process_icon_source.h"
#include "apps/desktop/catalog/application_entries.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace test_image_providers {

using zolv::desktop::ApplicationEntrySource;
using zolv::desktop::DesktopProcessIconSource;
using zolv::desktop::PluginArtworkProvider;
using zolv::desktop::ProcessIconProvider;
using zolv::desktop::ProcessIconSource;

namespace {

// Three different channel values make a swap of channels visible, and 68 % of each is a whole
// number: 136, 68 and 34.
const QColor kIconColour(200, 100, 50);

// Opaque square icons for executables under /opt, a process table of one pid; counts its calls.
class CountingIconSource final : public ProcessIconSource
{
public:
    // Knows pid 1234 alone. Any other pid gives an empty path, which the provider has to answer
    // with its glyph without asking for an icon.
    QString executableOfProcess(quint32 pid) const override
    {
        processCalls.ref();
        lastPid = pid;
        return pid == 1234 ? QStringLiteral("/opt/player/player") : QString();
    }
    // The call is counted before the path is judged, so a lookup that finds nothing counts too.
    // secondRequestIsACacheHit relies on this to see that a missing icon is asked for once.
    QImage icon(const QString &executable, int edge) const override
    {
        iconCalls.ref();
        lastEdge = edge;
        if (!executable.startsWith(QLatin1String("/opt/")))
            return {};
        QImage image(edge, edge, QImage::Format_ARGB32_Premultiplied);
        // The fill is opaque up to the corners; processIconBoxes tells a source icon from the
        // drawn glyph by the alpha of pixel (0, 0).
        image.fill(kIconColour);
        return image;
    }
    // Mutable because the overrides that record into them are const. The counters are atomic
    // because under QML the source is called from the loader thread; lastEdge is read only where a
    // test calls the provider directly.
    mutable QAtomicInt iconCalls;
    mutable QAtomicInt processCalls;
    mutable int lastEdge = 0;
    mutable quint32 lastPid = 0;
};

// One application folder held in memory.
class MemoryEntrySource final : public ApplicationEntrySource
{
public:
    std::map<QString, QByteArray> files; // name -> content, in the folder "/apps"
    QStringList folders() const override { return {QStringLiteral("/apps")}; }
    bool isLink(const QString &) const override { return false; }
    std::vector<Entry> list(const QString &folder) const override
    {
        std::vector<Entry> entries;
        // Any folder but "/apps" is empty. The names come out sorted, as the map keeps them.
        if (folder == u"/apps") {
            for (const auto &[name, content] : files)
                entries.push_back({name, false, false, content.size()});
        }
        return entries;
    }
    bool read(const QString &path, qint64 limit, QByteArray &content) const override
    {
        // Drops the six characters of "/apps/", so "/apps/own.desktop" is looked up as
        // "own.desktop". The folder part itself is not compared.
        const auto found = files.find(path.mid(6));
        if (found == files.end())
            return false;
        // Content longer than the limit is cut without notice and still counts as read.
        content = found->second.left(limit);
        return true;
    }
    // Finds every program in /usr/bin, so the entry with "Exec=own" belongs to /usr/bin/own, the
    // path desktopIconLookup asks for.
    QString findProgram(const QString &name) const override { return QStringLiteral("/usr/bin/") + name; }
    QString canonicalExecutable(const QString &path) const override { return path; }
};

// The encoding turns the slashes of the path into %2F: "/opt/player/player" becomes
// "path/%2Fopt%2Fplayer%2Fplayer". The one plain slash left is the one that ends the prefix.
QString pathId(const QString &path) { return QStringLiteral("path/") + QString::fromLatin1(QUrl::toPercentEncoding(path)); }

// Creates the missing folders first. The result of mkpath is not looked at, because a folder that
// could not be made lets the save fail and the caller's QVERIFY sees that.
bool writeImage(const QString &path, const QSize &size, const QColor &colour)
{
    QDir().mkpath(QFileInfo(path).path());
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    return image.save(path, "PNG");
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A short write or an error (-1) differs from the size and gives false. The file is closed
    // when it goes out of scope, so the content is on disk for the next step.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Returns 0 only when no pixel shows at all, which is how pluginArtwork tells the transparent
// placeholder from real artwork.
int highestAlpha(const QImage &image)
{
    int highest = 0;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x)
            highest = std::max(highest, qAlpha(argb.pixel(x, y)));
    }
    return highest;
}

} // namespace

// The temporary folder is shared by the tests and filled by initTestCase, while each test builds
// its own providers and sources, so call counts start at zero and no cache carries over.
class TestImageProviders : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;

    // Only composes the path and creates nothing; the "missing bundle" row depends on that.
    QString bundle(const QString &name) const { return m_folder.filePath(name); }

private slots:
    // Runs once before the other tests. If a QVERIFY fails here, Qt Test runs none of them, so
    // they may take these files for granted.
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        // A bundle whose desktop.ini points out of it, with its own named artwork beside.
        QVERIFY(writeImage(m_folder.filePath(QStringLiteral("outside.png")), QSize(64, 64), Qt::red));
        // Seen from the bundle's folder, "..\outside.png" is the red picture written above, so
        // following it would succeed. That picture is square and could not come out as 96 by 48,
        // so the size alone shows which file was used.
        QVERIFY(writeFile(bundle(QStringLiteral("Gain.vst3/desktop.ini")),
                          "[.ShellClassInfo]\r\nIconResource=..\\..\\outside.png,0\r\nIconFile=..\\outside.png\r\n"));
        QVERIFY(writeImage(bundle(QStringLiteral("Gain.vst3/Contents/Resources/gain.png")), QSize(300, 150), Qt::green));
        // A bundle whose desktop.ini names a file inside it.
        QVERIFY(writeFile(bundle(QStringLiteral("Echo.vst3/desktop.ini")), "[.ShellClassInfo]\nIconResource=art\\mark.png,0\n"));
        QVERIFY(writeImage(bundle(QStringLiteral("Echo.vst3/art/mark.png")), QSize(20, 40), Qt::blue));
        // A bundle whose only artwork is too wide.
        QVERIFY(writeImage(bundle(QStringLiteral("Wide.vst3/Icon.png")), QSize(5000, 10), Qt::blue));
        // A bundle holding artwork only behind a link out of it.
        QVERIFY(QDir().mkpath(bundle(QStringLiteral("Linked.vst3"))));
        // The link leads to a picture that loads well, so an empty result comes from where it
        // points and not from a broken file.
        QVERIFY(QFile::link(m_folder.filePath(QStringLiteral("outside.png")), bundle(QStringLiteral("Linked.vst3/Logo.png"))));
        // A single-file module: an object file carries no picture here.
        QVERIFY(writeFile(bundle(QStringLiteral("Single.vst3")), "\x7f" "ELF"));
        // A valid picture, so that the row using it can fail on the suffix alone.
        QVERIFY(writeImage(m_folder.filePath(QStringLiteral("plain.png")), QSize(32, 32), Qt::green));
    }

    void pluginArtwork_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QSize>("expected");
        // Where there is no artwork the provider hands out a transparent picture of one pixel, not
        // a null image.
        const QSize none(1, 1);
        // The longer side becomes 96: 300 by 150 is scaled by 0.32 to 96 by 48.
        QTest::newRow("desktop.ini out of the bundle, named artwork instead") << bundle(QStringLiteral("Gain.vst3")) << QSize(96, 48);
        // Small artwork is enlarged to the same box: 20 by 40 times 2.4 is 48 by 96.
        QTest::newRow("desktop.ini inside the bundle") << bundle(QStringLiteral("Echo.vst3")) << QSize(48, 96);
        QTest::newRow("5000 by 10 refused") << bundle(QStringLiteral("Wide.vst3")) << none;
        QTest::newRow("link out of the bundle") << bundle(QStringLiteral("Linked.vst3")) << none;
        QTest::newRow("single-file module") << bundle(QStringLiteral("Single.vst3")) << none;
        QTest::newRow("not a vst3 suffix") << m_folder.filePath(QStringLiteral("plain.png")) << none;
        // The name is that of a bundle that does exist in the test folder, but without its folder
        // it must not be resolved against the working directory.
        QTest::newRow("relative path") << QStringLiteral("Gain.vst3") << none;
        QTest::newRow("network share") << QStringLiteral("//server/share/Gain.vst3") << none;
        QTest::newRow("missing bundle") << bundle(QStringLiteral("Gone.vst3")) << none;
    }

    void pluginArtwork()
    {
        QFETCH(QString, path);
        QFETCH(QSize, expected);
        PluginArtworkProvider provider;
        QSize reported;
        // The query is percent-encoded as well ("fingerprint=3") and must be cut off before the
        // path is used; with it the suffix would no longer be .vst3.
        const QString id = QString::fromLatin1(QUrl::toPercentEncoding(path)) + QStringLiteral("?fingerprint%3D3");
        // The 16 by 16 asked for has no influence: the expected sizes stay those of the 96 pixel
        // box.
        const QImage image = provider.requestImage(id, &reported, QSize(16, 16));
        QCOMPARE(image.size(), expected);
        QCOMPARE(reported, expected);
        // Checks both directions: the placeholder must be fully transparent, and real artwork must
        // show something.
        QCOMPARE(highestAlpha(image) == 0, expected == QSize(1, 1));
    }

    // askedEdge is the edge the source was last asked for, with 0 for a source that was not asked.
    // fallback says whether the drawn glyph is expected instead of an icon.
    void processIconBoxes_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QSize>("requested");
        QTest::addColumn<QSize>("expected");
        QTest::addColumn<int>("askedEdge");
        QTest::addColumn<bool>("fallback");
        const QString player = pathId(QStringLiteral("/opt/player/player"));
        QTest::newRow("0 by 0 gives 32") << player << QSize(0, 0) << QSize(32, 32) << 32 << false;
        // Each side is brought into 8 to 512 on its own, so 4 becomes 8 and 1000 becomes 512. The
        // icon is asked for by the longer side, at most 256, and the square picture then fits the
        // narrow box at 8 by 8.
        QTest::newRow("4 by 1000 gives an 8 by 512 box") << player << QSize(4, 1000) << QSize(8, 8) << 256 << false;
        QTest::newRow("pid with a query") << QStringLiteral("1234?revision=7") << QSize(16, 16) << QSize(16, 16) << 16 << false;
        // The source is asked at 256 and has nothing, yet the glyph fills the whole 512 box.
        // Compare the next row, where no executable is known and the same request ends at 128.
        QTest::newRow("found without icon draws the glyph") << pathId(QStringLiteral("/usr/bin/tool")) << QSize(600, 600)
                                                            << QSize(512, 512) << 256 << true;
        QTest::newRow("relative path") << pathId(QStringLiteral("bin/player")) << QSize(600, 600) << QSize(128, 128) << 0 << true;
        // A default QSize is invalid (-1 by -1) and is treated like 0 by 0, giving 32.
        QTest::newRow("pid 0") << QStringLiteral("0") << QSize() << QSize(32, 32) << 0 << true;
        // This is 2 to the power of 32. Cut to quint32 it would turn into pid 0, so the number has
        // to be refused as a whole.
        QTest::newRow("pid beyond 32 bits") << QStringLiteral("4294967296") << QSize() << QSize(32, 32) << 0 << true;
        QTest::newRow("unknown pid") << QStringLiteral("77") << QSize(20, 20) << QSize(20, 20) << 0 << true;
        // "inactive/" counts only in front of "path/". Behind it, the rest decodes to
        // "inactive//opt/player/player", a relative path, and the source is not asked.
        QTest::newRow("prefixes reversed") << QStringLiteral("path/inactive/%2Fopt%2Fplayer%2Fplayer") << QSize(20, 20)
                                           << QSize(20, 20) << 0 << true;
    }

    void processIconBoxes()
    {
        QFETCH(QString, id);
        QFETCH(QSize, requested);
        QFETCH(QSize, expected);
        QFETCH(int, askedEdge);
        QFETCH(bool, fallback);
        const auto source = std::make_shared<CountingIconSource>();
        ProcessIconProvider provider(source);
        QSize reported;
        const QImage image = provider.requestImage(id, &reported, requested);
        QCOMPARE(image.size(), expected);
        QCOMPARE(reported, expected);
        // The call count decides whether an edge was asked for at all, so that 0 in the table can
        // only mean no call.
        QCOMPARE(source->iconCalls.loadRelaxed() > 0 ? source->lastEdge : 0, askedEdge);
        // The drawn glyph is transparent in its corner; the source's icons are opaque everywhere.
        QCOMPARE(qAlpha(image.convertToFormat(QImage::Format_ARGB32).pixel(0, 0)) == 0, fallback);
    }

    // A dimmed picture has every colour channel at 68 % of the undimmed one; alpha is kept.
    void inactiveIsDimmedTo68Percent()
    {
        const auto source = std::make_shared<CountingIconSource>();
        ProcessIconProvider provider(source);
        const QString id = pathId(QStringLiteral("/opt/player/player"));
        const QImage active = provider.requestImage(id, nullptr, QSize(24, 24)).convertToFormat(QImage::Format_ARGB32);
        const QImage inactive = provider.requestImage(QStringLiteral("inactive/") + id, nullptr, QSize(24, 24)).convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(inactive.size(), active.size());
        const QRgb undimmed = active.pixel(12, 12);
        QCOMPARE(QColor(undimmed), kIconColour);
        const QRgb pixel = inactive.pixel(12, 12);
        // The expected values are 136, 68 and 34. They are rounded because 0.68 has no exact
        // binary form and plain truncation could land one lower.
        QCOMPARE(qRed(pixel), int(std::lround(200 * 0.68)));
        QCOMPARE(qGreen(pixel), int(std::lround(100 * 0.68)));
        QCOMPARE(qBlue(pixel), int(std::lround(50 * 0.68)));
        QCOMPARE(qAlpha(pixel), 255);
        // The glyph's transparent corner stays transparent.
        const QImage glyph = provider.requestImage(QStringLiteral("inactive/nonsense"), nullptr, QSize()).convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(qAlpha(glyph.pixel(0, 0)), 0);
    }

    // One lookup per executable and edge: the dimmed picture and a repeat are cache hits, another
    // edge is not; a missing icon is remembered too.
    void secondRequestIsACacheHit()
    {
        const auto source = std::make_shared<CountingIconSource>();
        ProcessIconProvider provider(source);
        const QString id = pathId(QStringLiteral("/opt/player/player"));
        provider.requestImage(id, nullptr, QSize(32, 32));
        provider.requestImage(id, nullptr, QSize(32, 32));
        // The box of 32 by 16 has the longer side 32 and so the same edge as before. Dimming is
        // applied to the cached icon, so the count stays at 1.
        provider.requestImage(QStringLiteral("inactive/") + id, nullptr, QSize(32, 16));
        QCOMPARE(source->iconCalls.loadRelaxed(), 1);
        provider.requestImage(id, nullptr, QSize(48, 48));
        QCOMPARE(source->iconCalls.loadRelaxed(), 2);
        const QString tool = pathId(QStringLiteral("/usr/bin/tool"));
        // The source returns a null image for this path. The count rises by one for two requests,
        // so the empty answer must have been kept.
        provider.requestImage(tool, nullptr, QSize(32, 32));
        provider.requestImage(tool, nullptr, QSize(32, 32));
        QCOMPARE(source->iconCalls.loadRelaxed(), 3);
        // Without a path nothing is asked of the source.
        provider.requestImage(QStringLiteral("nonsense"), nullptr, QSize(32, 32));
        QCOMPARE(source->iconCalls.loadRelaxed(), 3);
    }

    // The desktop's lookup: the entry's "Icon=" name in the theme (the smallest size at least the
    // edge, else the scalable one), an absolute "Icon=" file, else the theme icon of the file name.
    void desktopIconLookup()
    {
        const QString icons = m_folder.filePath(QStringLiteral("icons"));
        // Every file has its own pixel size, so the size of the returned image names the file that
        // was chosen.
        QVERIFY(writeImage(icons + QStringLiteral("/hicolor/48x48/apps/zolv-player.png"), QSize(48, 48), Qt::red));
        QVERIFY(writeImage(icons + QStringLiteral("/hicolor/128x128/apps/zolv-player.png"), QSize(128, 128), Qt::green));
        QVERIFY(writeImage(icons + QStringLiteral("/hicolor/256x256/apps/zolv-player.png"), QSize(256, 256), Qt::blue));
        QVERIFY(writeImage(icons + QStringLiteral("/hicolor/32x32/apps/recorder.png"), QSize(32, 32), Qt::red));
        const QString absolute = m_folder.filePath(QStringLiteral("own-icon.png"));
        QVERIFY(writeImage(absolute, QSize(40, 40), Qt::yellow));
        MemoryEntrySource entries;
        entries.files[QStringLiteral("player.desktop")] = "[Desktop Entry]\nType=Application\nName=Player\nExec=/opt/player/player %U\nIcon=zolv-player\n";
        // The Exec line has no folder; the entry is matched to /usr/bin/own through findProgram.
        entries.files[QStringLiteral("own.desktop")] = "[Desktop Entry]\nType=Application\nName=Own\nExec=own\nIcon=" + absolute.toUtf8() + "\n";
        const DesktopProcessIconSource source(entries, {icons}, {QStringLiteral("hicolor")});
        // For 64 the 48 is too small and 128 is the smallest that suffices; for 200 it is 256. For
        // 300 nothing is large enough and there is no scalable file, so the largest one is taken.
        QCOMPARE(source.icon(QStringLiteral("/opt/player/player"), 64).size(), QSize(128, 128));
        QCOMPARE(source.icon(QStringLiteral("/opt/player/player"), 200).size(), QSize(256, 256));
        QCOMPARE(source.icon(QStringLiteral("/opt/player/player"), 300).size(), QSize(256, 256));
        // The file named by its absolute path comes back as it is, 40 by 40, and is not enlarged
        // to 64; fitting is left to the provider.
        QCOMPARE(source.icon(QStringLiteral("/usr/bin/own"), 64).size(), QSize(40, 40));
        // No entry runs this program, so its file name "recorder" is looked up in the theme.
        QCOMPARE(source.icon(QStringLiteral("/usr/local/bin/recorder"), 64).size(), QSize(32, 32));
        QVERIFY(source.icon(QStringLiteral("/usr/bin/unknown"), 64).isNull());
    }

    // Loaded by the QML engine, both providers answer on its loader thread.
    void loadedAsynchronouslyByQml()
    {
        QQmlEngine engine;
        // The engine takes ownership of a provider added to it, so neither is deleted here.
        engine.addImageProvider(QStringLiteral("process"), new ProcessIconProvider(std::make_shared<CountingIconSource>()));
        engine.addImageProvider(QStringLiteral("pluginartwork"), new PluginArtworkProvider);
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nItem {\n"
                          "  property alias process: process\n  property alias artwork: artwork\n"
                          "  Image { id: process; sourceSize: Qt.size(24, 24); source: 'image://process/inactive/path/%2Fopt%2Fplayer%2Fplayer' }\n"
                          "  Image { id: artwork; source: 'image://pluginartwork/%2Fno%2Fsuch.vst3?v=1' }\n}",
                          QUrl());
        // Declared after the engine, so the items are destroyed before it.
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        QObject *process = root->property("process").value<QObject *>();
        QObject *artwork = root->property("artwork").value<QObject *>();
        // Image.Ready is 1.
        QTRY_COMPARE(process->property("status").toInt(), 1);
        // Ready although the bundle does not exist: the provider answers with its one-pixel
        // picture, whereas a null image would put the Image into its error state. The macro keeps
        // the event loop running, which the loader thread needs to deliver its result.
        QTRY_COMPARE(artwork->property("status").toInt(), 1);
        QCOMPARE(process->property("implicitWidth").toReal(), 24.0);
        QCOMPARE(artwork->property("implicitWidth").toReal(), 1.0);
    }
};

} // namespace test_image_providers

// The variant with a GUI application, since the tests draw pictures and create Qt Quick items.
QTEST_MAIN(test_image_providers::TestImageProviders)
#include "test_image_providers.moc"
