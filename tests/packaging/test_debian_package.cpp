// The Debian package that scripts/package.sh built from this build, read back without installing it:
// its control fields, its files, where the programs find their libraries, no build path anywhere,
// the desktop entry and AppStream metadata as their validators see them, and lintian's verdict.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace test_debian_package {

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray errors;
};

Run run(const QString &program, const QStringList &arguments, const QString &workingDirectory = {})
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The programs must find their libraries on their own.
    environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
    process.setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    return result;
}

QString environmentPath(const char *name)
{
    return QDir::cleanPath(qEnvironmentVariable(name));
}

} // namespace

class TestDebianPackage : public QObject
{
    Q_OBJECT

private:
    const QString m_package = environmentPath("ZOLV_TEST_DEBIAN_PACKAGE");
    const QString m_sourceDir = environmentPath("ZOLV_TEST_SOURCE_DIR");
    const QString m_buildDir = environmentPath("ZOLV_TEST_BUILD_DIR");
    const QString m_cmake = environmentPath("ZOLV_TEST_CMAKE");
    QTemporaryDir m_unpacked;
    QTemporaryDir m_installed;
    QString m_programFolder;

    QString field(const QString &name) const
    {
        return QString::fromUtf8(run(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), m_package, name}).out).trimmed();
    }

    // The Depends field split at its commas, each entry trimmed.
    QStringList dependencies() const
    {
        QStringList entries = field(QStringLiteral("Depends")).split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (QString &entry : entries)
            entry = entry.trimmed();
        return entries;
    }

    // The package's ELF files, as paths inside the unpacked tree.
    QStringList elfFiles() const
    {
        QStringList files;
        QDirIterator entries(m_unpacked.path(), QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (entries.hasNext()) {
            QFile file(entries.next());
            if (file.open(QIODevice::ReadOnly) && file.read(4) == QByteArray("\x7f" "ELF"))
                files.append(file.fileName());
        }
        return files;
    }

    // Every entry of a tree below `root`: "path" for a file or folder, "path -> target" for a link.
    static QStringList treeEntries(const QString &root)
    {
        QStringList entries;
        QDirIterator walk(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (walk.hasNext()) {
            const QFileInfo entry(walk.next());
            const QString relative = QDir(root).relativeFilePath(entry.filePath());
            entries.append(entry.isSymLink() ? relative + QStringLiteral(" -> ") + entry.symLinkTarget().section(QLatin1Char('/'), -1)
                                             : relative);
        }
        entries.sort();
        return entries;
    }

    // The value of "key=value" in the menu entry.
    QString desktopValue(const QString &key) const
    {
        QFile file(m_unpacked.filePath(QStringLiteral("usr/share/applications/zolv.desktop")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith(key.toUtf8() + '='))
                return QString::fromUtf8(line.mid(key.toUtf8().size() + 1));
        }
        return {};
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(m_package).isFile(), qPrintable(QStringLiteral("no package at ") + m_package));
        QVERIFY(!m_sourceDir.isEmpty() && !m_buildDir.isEmpty());
        QVERIFY(m_unpacked.isValid());
        const Run unpacked = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), m_package, m_unpacked.path()});
        QVERIFY2(unpacked.exitCode == 0, unpacked.errors.constData());
        m_programFolder = m_unpacked.filePath(QStringLiteral("usr/lib/zolv"));
        QVERIFY(m_installed.isValid());
        const Run installed = run(m_cmake, {QStringLiteral("--install"), m_buildDir, QStringLiteral("--prefix"), m_installed.filePath(QStringLiteral("usr"))});
        QVERIFY2(installed.exitCode == 0, (installed.out + installed.errors).constData());
    }

    // A plain install lays out the very tree the package holds.
    void installLaysOutThePackagesTree()
    {
        const QStringList installed = treeEntries(m_installed.path());
        QVERIFY(installed.contains(QStringLiteral("usr/lib/zolv/ZolvEngine")));
        QCOMPARE(installed, treeEntries(m_unpacked.path()));
    }

    // The package's name and architecture, and its version is the one the packaged program reports.
    void controlFieldsMatchTheProgram()
    {
        QCOMPARE(field(QStringLiteral("Package")), QStringLiteral("zolv"));
        QCOMPARE(field(QStringLiteral("Architecture")), QString::fromUtf8(run(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}).out).trimmed());
        // Through the link in bin/ and from another working directory: the program finds its own
        // library beside its real location.
        const Run version = run(m_unpacked.filePath(QStringLiteral("usr/bin/Zolv")), {QStringLiteral("--version")}, QDir::rootPath());
        QVERIFY2(version.exitCode == 0, version.errors.constData());
        QCOMPARE(QString::fromUtf8(version.out), QStringLiteral("Zolv %1\n").arg(field(QStringLiteral("Version"))));
        QCOMPARE(QFileInfo(m_package).fileName(),
                 QStringLiteral("zolv_%1_%2.deb").arg(field(QStringLiteral("Version")), field(QStringLiteral("Architecture"))));
    }

    // What the shared-library scan found, and what was added because no scan can see it.
    void dependsComesFromTheScanAndNamesTheUnseen_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::newRow("LV2 bundle") << "^lsp-plugins-lv2$";
        QTest::newRow("sound server client library") << "^libpulse0( \\(>= [^)]+\\))?$";
        QTest::newRow("sound server") << "^pipewire-pulse \\| pulseaudio$";
        QTest::newRow("window modules") << "^qml6-module-qtquick-controls$";
        // Versioned entries are what dpkg-shlibdeps writes: the programs, the DSP library, the
        // clip decoder module.
        QTest::newRow("Qt, scanned") << "^libqt6core6 \\(>= [^)]+\\)$";
        QTest::newRow("Qt Quick, scanned") << "^libqt6quick6 \\(>= [^)]+\\)$";
        QTest::newRow("lilv, scanned from the DSP library") << "^liblilv-0-0 \\(>= [^)]+\\)$";
        QTest::newRow("FFmpeg, scanned from the clip decoder") << "^libavcodec[0-9]+ \\(>= [^)]+\\)$";
        QTest::newRow("C library, scanned") << "^libc6 \\(>= [^)]+\\)$";
    }

    void dependsComesFromTheScanAndNamesTheUnseen()
    {
        QFETCH(QString, pattern);
        const QRegularExpression expression(pattern);
        const QStringList entries = dependencies();
        QVERIFY2(std::any_of(entries.cbegin(), entries.cend(), [&](const QString &entry) { return expression.match(entry).hasMatch(); }),
                 qPrintable(entries.join(QStringLiteral(", "))));
    }

    // Every deliverable and every file the programs read, in place; nothing outside /usr.
    void contentsAreInPlace_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("linkTarget");
        QTest::newRow("desktop program") << "usr/bin/Zolv" << "../lib/zolv/Zolv";
        QTest::newRow("device control") << "usr/bin/ZolvDeviceControl" << "../lib/zolv/ZolvDeviceControl";
        for (const char *file : {"Zolv", "ZolvDeviceControl", "ZolvEngine", "ZolvPluginWorker", "libzolv_lsp.so", "libzolv_clip_decoding.so",
                                 "zolv-product.json", "THIRD-PARTY-NOTICES.md", "docs/third-party-licenses.txt", "presets/free/chat.json"})
            QTest::newRow(file) << QStringLiteral("usr/lib/zolv/") + QLatin1String(file) << QString();
        QTest::newRow("menu entry") << "usr/share/applications/zolv.desktop" << QString();
        QTest::newRow("metadata") << "usr/share/metainfo/org.zolv.Zolv.metainfo.xml" << QString();
        for (const char *size : {"scalable/apps/zolv.svg", "48x48/apps/zolv.png", "128x128/apps/zolv.png", "256x256/apps/zolv.png"})
            QTest::newRow(size) << QStringLiteral("usr/share/icons/hicolor/") + QLatin1String(size) << QString();
        QTest::newRow("copyright") << "usr/share/doc/zolv/copyright" << QString();
        QTest::newRow("changelog") << "usr/share/doc/zolv/changelog.gz" << QString();
    }

    void contentsAreInPlace()
    {
        QFETCH(QString, path);
        QFETCH(QString, linkTarget);
        static const QString listing = QString::fromUtf8(run(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), m_package}).out);
        const QString line = QStringLiteral(" ./") + path;
        if (linkTarget.isEmpty()) {
            QVERIFY2(listing.contains(QRegularExpression(QStringLiteral("^-\\S+ .* \\./%1\\n").arg(QRegularExpression::escape(path)),
                                                         QRegularExpression::MultilineOption)),
                     qPrintable(path));
            QVERIFY(QFileInfo(m_unpacked.filePath(path)).size() > 0);
        } else {
            QVERIFY2(listing.contains(line + QStringLiteral(" -> ") + linkTarget + QLatin1Char('\n')), qPrintable(path));
        }
        for (const QString &entry : listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            QVERIFY2(entry.contains(QStringLiteral(" ./usr/")), qPrintable(entry));
    }

    // Every clip the build puts beside the programs is in the package.
    void suppliedSoundsAreAllThere()
    {
        const QString built = m_buildDir + QStringLiteral("/bin/resources/effects");
        QDirIterator clips(built, {QStringLiteral("*.wav"), QStringLiteral("*.mp3")}, QDir::Files, QDirIterator::Subdirectories);
        int count = 0;
        while (clips.hasNext()) {
            const QString relative = QDir(built).relativeFilePath(clips.next());
            QVERIFY2(QFileInfo(m_programFolder + QStringLiteral("/resources/effects/") + relative).isFile(), qPrintable(relative));
            ++count;
        }
        QVERIFY(count >= 12);
    }

    // Each program and module finds libzolv_lsp.so beside itself: a run path of "$ORIGIN" or none, and
    // the loader resolves our libraries into the unpacked folder, never into the build.
    void librariesAreFoundBesideThePrograms()
    {
        // The four programs and two modules at least.
        const QStringList files = elfFiles();
        QVERIFY2(files.size() >= 6, qPrintable(files.join(QLatin1Char('\n'))));
        for (const QString &file : files) {
            QVERIFY2(QFileInfo(file).absolutePath() == m_programFolder, qPrintable(file));
            const QString dynamic = QString::fromUtf8(run(QStringLiteral("readelf"), {QStringLiteral("-d"), file}).out);
            QVERIFY2(!dynamic.contains(QStringLiteral("(RPATH)")), qPrintable(file));
            const QRegularExpressionMatch runPath = QRegularExpression(QStringLiteral("\\(RUNPATH\\).*\\[(.*)\\]")).match(dynamic);
            if (runPath.hasMatch())
                QCOMPARE(runPath.captured(1), QStringLiteral("$ORIGIN"));
            const QString libraries = QString::fromUtf8(run(QStringLiteral("ldd"), {file}).out);
            QVERIFY2(!libraries.contains(QStringLiteral("not found")), qPrintable(file + QLatin1Char('\n') + libraries));
            for (const QString &line : libraries.split(QLatin1Char('\n'))) {
                if (line.contains(QStringLiteral("libzolv")))
                    QVERIFY2(line.contains(QStringLiteral("=> ") + m_programFolder + QLatin1Char('/')), qPrintable(line));
            }
        }
    }

    // No file of the package or of a plain install names the build's or the sources' folder.
    void noBuildPathInAnyFile_data()
    {
        QTest::addColumn<QString>("tree");
        QTest::addColumn<QString>("folder");
        QTest::newRow("package, build") << m_unpacked.path() << m_buildDir;
        QTest::newRow("package, sources") << m_unpacked.path() << m_sourceDir;
        QTest::newRow("install, build") << m_installed.path() << m_buildDir;
        QTest::newRow("install, sources") << m_installed.path() << m_sourceDir;
    }

    void noBuildPathInAnyFile()
    {
        QFETCH(QString, tree);
        QFETCH(QString, folder);
        QVERIFY(folder.size() > 1);
        const Run found = run(QStringLiteral("grep"), {QStringLiteral("-rlF"), folder, tree});
        QCOMPARE(found.exitCode, 1); // 1: nothing found; 2: an error
        QCOMPARE(found.out, QByteArray());
        // Qt keeps string literals as UTF-16, which grep does not see.
        const QByteArray wide(reinterpret_cast<const char *>(folder.utf16()), folder.size() * 2);
        QDirIterator files(tree, QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
        int read = 0;
        while (files.hasNext()) {
            QFile file(files.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains(wide), qPrintable(file.fileName()));
            ++read;
        }
        QVERIFY(read > 20);
    }

    // The menu entry as desktop-file-validate and the AppStream metadata as appstreamcli see them.
    void desktopIntegrationValidates()
    {
        const Run entry = run(QStringLiteral("desktop-file-validate"), {m_unpacked.filePath(QStringLiteral("usr/share/applications/zolv.desktop"))});
        QVERIFY2(entry.exitCode == 0 && entry.out.isEmpty(), (entry.out + entry.errors).constData());
        QCOMPARE(desktopValue(QStringLiteral("Name")), QStringLiteral("Zolv"));
        QVERIFY(desktopValue(QStringLiteral("Name[zh_CN]")).contains(QRegularExpression(QStringLiteral("[\\x{4e00}-\\x{9fff}]"))));
        QCOMPARE(desktopValue(QStringLiteral("Exec")), QStringLiteral("Zolv"));
        QCOMPARE(desktopValue(QStringLiteral("Icon")), QStringLiteral("zolv"));
        QCOMPARE(desktopValue(QStringLiteral("Categories")), QStringLiteral("AudioVideo;Audio;Mixer;"));
        // The command it starts is on the path the package installs.
        QVERIFY(QFileInfo(m_unpacked.filePath(QStringLiteral("usr/bin/Zolv"))).isExecutable());

        const Run metadata = run(QStringLiteral("appstreamcli"),
                                 {QStringLiteral("validate"), QStringLiteral("--no-net"), QStringLiteral("--no-color"),
                                  m_unpacked.filePath(QStringLiteral("usr/share/metainfo/org.zolv.Zolv.metainfo.xml"))});
        QVERIFY2(metadata.exitCode == 0, (metadata.out + metadata.errors).constData());
        QVERIFY2(!metadata.out.contains("W:") && !metadata.out.contains("E:"), metadata.out.constData());
    }

    // lintian reports no error, and only the warnings packaging/README.md lists as accepted.
    void lintianFindsNoErrorAndOnlyAcceptedWarnings()
    {
        const Run lint = run(QStringLiteral("lintian"), {QStringLiteral("--no-cfg"), m_package});
        // lintian fails on errors only.
        QVERIFY2(lint.exitCode == 0, (lint.out + lint.errors).constData());
        QFile readme(m_sourceDir + QStringLiteral("/packaging/README.md"));
        QVERIFY(readme.open(QIODevice::ReadOnly));
        const QByteArray accepted = readme.readAll();
        for (const QByteArray &line : lint.out.split('\n')) {
            if (line.isEmpty())
                continue;
            QVERIFY2(!line.startsWith("E: "), line.constData());
            if (line.startsWith("W: ")) {
                // "W: zolv: tag [detail]": the tag must be listed, in backticks.
                const QList<QByteArray> parts = line.split(' ');
                QVERIFY2(parts.size() >= 3 && accepted.contains('`' + parts.at(2) + '`'), line.constData());
            }
        }
    }
};

} // namespace test_debian_package

QTEST_GUILESS_MAIN(test_debian_package::TestDebianPackage)
#include "test_debian_package.moc"
