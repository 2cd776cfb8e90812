// Isolated diagnostic runs of the desktop program: the checks of ZOLV_TEST_ROOT, the real engine it
// starts below that root, the diagnostic lines, and the exit codes of an engine that fails.

#include "apps/desktop/app/desktop_run.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace test_desktop_isolated {

namespace {

const QString kProgramPath = QStringLiteral(ZOLV_DESKTOP_PATH);
const QByteArray kRootRefusal = QByteArrayLiteral("诊断隔离目录必须是 TEMP 下新建的空普通目录。\n");

// The compact JSON object of the first line that begins with `prefix`.
QJsonObject lineObject(const QByteArray &text, const QByteArray &prefix)
{
    // A missing line and one whose JSON does not parse both give an empty object, so callers see
    // absent members, not an error. The first matching line decides, even if a later one is
    // complete.
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith(prefix))
            return QJsonDocument::fromJson(line.mid(prefix.size())).object();
    }
    return {};
}

} // namespace

// The test functions share two temporary folders: m_home holds the program's own folders and
// copied programs, m_temporary serves as TMPDIR and holds the roots. Nothing is cleared between
// functions, so each must use folder names of its own.
class TestDesktopIsolated : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QTemporaryDir m_temporary;

    // temporary lets a test point TMPDIR away from the folder that holds root, which the row for a
    // root outside it needs; left empty, it means the shared m_temporary.
    DesktopRunResult run(const QString &program, const QString &root, const QStringList &arguments, int timeoutMs = 60000,
                         const QString &temporary = QString()) const
    {
        return runDesktopProgram(program, m_home.path(), QStringList{QStringLiteral("--isolated-test-settings")} + arguments, timeoutMs,
                                 {{QStringLiteral("ZOLV_TEST_ROOT"), root},
                                  {QStringLiteral("TMPDIR"), temporary.isEmpty() ? m_temporary.path() : temporary}});
    }

    // A fresh empty directory below the run's temporary directory.
    QString freshRoot(const QString &name) const
    {
        const QString root = m_temporary.filePath(name);
        // mkpath also succeeds on a folder that already exists, so the result is empty only as
        // long as the caller picks an unused name. A failure returns a null string.
        return QDir().mkpath(root) ? root : QString();
    }

    // The program copied alone into a folder, with `engineScript` as its engine when given.
    QString programBeside(const QString &folder, const QByteArray &engineScript) const
    {
        const QString directory = m_home.filePath(folder);
        QDir().mkpath(directory);
        const QString program = directory + QStringLiteral("/Zolv");
        // QFile::copy does not overwrite, so a folder name used twice yields an empty path, which
        // the callers test with QVERIFY.
        if (!QFile::copy(kProgramPath, program))
            return {};
        if (!engineScript.isEmpty()) {
            QFile engine(directory + QStringLiteral("/ZolvEngine"));
            if (!engine.open(QIODevice::WriteOnly) || engine.write(engineScript) != engineScript.size())
                return {};
            // Closing writes out the buffered script before anything runs it; a newly created file
            // has no execute bit, so the permissions are set explicitly.
            engine.close();
            engine.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        return program;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(m_temporary.isValid());
        QVERIFY(prepareDesktopHome(m_home.path()));
    }

    void badRootsAreRefused_data()
    {
        // kind picks the set-up branch in the test function, while the row name becomes part of a
        // folder name and must therefore be unique.
        QTest::addColumn<QString>("kind");
        QTest::newRow("empty") << "empty";
        QTest::newRow("relative") << "relative";
        QTest::newRow("not empty") << "not empty";
        QTest::newRow("outside the temporary directory") << "outside";
        QTest::newRow("symbolic link") << "link";
        QTest::newRow("below a symbolic link") << "below link";
        QTest::newRow("regular file") << "file";
    }

    void badRootsAreRefused()
    {
        QFETCH(QString, kind);
        // Spaces become dashes, so the row "not empty" works in the folder "not-empty".
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        QString root;
        QString temporary;
        if (kind == QLatin1String("relative")) {
            root = QStringLiteral("relative/root");
        } else if (kind == QLatin1String("not empty")) {
            root = freshRoot(tag);
            // A dot file, because a plain directory listing leaves it out and would report the
            // folder as empty.
            QFile hidden(root + QStringLiteral("/.hidden"));
            QVERIFY(hidden.open(QIODevice::WriteOnly));
        } else if (kind == QLatin1String("outside")) {
            // The root is itself an empty ordinary folder; what makes it bad is that TMPDIR names
            // its sibling.
            root = freshRoot(tag + QStringLiteral("/root"));
            temporary = freshRoot(tag + QStringLiteral("/elsewhere"));
        } else if (kind == QLatin1String("link")) {
            // The link points to an empty folder that meets the other conditions, so the refusal
            // has to come from the link.
            const QString target = freshRoot(tag + QStringLiteral("-target"));
            root = m_temporary.filePath(tag);
            QVERIFY(QFile::link(target, root));
        } else if (kind == QLatin1String("below link")) {
            // The last component is a real folder here and the link is its parent, so looking at
            // the root's own entry is not enough.
            const QString target = freshRoot(tag + QStringLiteral("-target"));
            QVERIFY(QDir().mkpath(target + QStringLiteral("/root")));
            QVERIFY(QFile::link(target, m_temporary.filePath(tag)));
            root = m_temporary.filePath(tag) + QStringLiteral("/root");
        } else if (kind == QLatin1String("file")) {
            root = m_temporary.filePath(tag);
            QFile file(root);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const DesktopRunResult result = run(kProgramPath, root, {QStringLiteral("--exit-after"), QStringLiteral("1000")}, 30000, temporary);
        QCOMPARE(result.exitCode, 5);
        QVERIFY2(result.err.contains(kRootRefusal), result.err.constData());
        // Nothing was made inside a refused root.
        if (QFileInfo(root).isDir() && !QFileInfo(root).isSymLink())
            QVERIFY(!QFileInfo::exists(root + QStringLiteral("/ui")));
    }

    // A good root: the real engine starts below it, the state and first-frame lines appear, and the
    // quit asks the engine to shut down, which it does, so the run ends with 0.
    void goodRootRunsTheRealEngine()
    {
        const QString root = freshRoot(QStringLiteral("good"));
        const DesktopRunResult result = run(kProgramPath, root, {QStringLiteral("--exit-after"), QStringLiteral("4000")}, 90000);
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QVERIFY(result.err.contains("Zolv diagnostic tray start: elapsedMs="));
        const QRegularExpression started(QStringLiteral("Zolv diagnostic engine started: pid=(\\d+) elapsedMs=\\d+\n"));
        const QRegularExpressionMatch match = started.match(QString::fromUtf8(result.err));
        QVERIFY2(match.hasMatch(), result.err.constData());

        const QJsonObject state = lineObject(result.err, "Zolv isolated diagnostic: ");
        // QJsonObject returns its keys sorted, so the list is in alphabetical order, and since it
        // is compared whole, a member added to the line fails the test.
        QCOMPARE(state.keys(), (QStringList{"emergency", "enginePid", "engineReadyMs", "micMuted", "running"}));
        // Ties the two lines together: the process announced at the start has to be the one the
        // state line reports.
        QCOMPARE(state.value(QStringLiteral("enginePid")).toInteger(), match.captured(1).toLongLong());
        // An isolated run never starts audio; members the engine does not publish yet read null.
        const QJsonValue running = state.value(QStringLiteral("running"));
        QVERIFY(running.isNull() || running == QJsonValue(false));

        const QJsonObject frame = lineObject(result.err, "Zolv first frame: ");
        QCOMPARE(frame.keys(), (QStringList{"applicationReadyMs", "backendReadyMs", "devicePixelRatio", "firstFrameMs", "graphicsApi",
                                            "qmlLoadStartedMs", "qmlReadyMs"}));
        QVERIFY(frame.value(QStringLiteral("qmlReadyMs")).toDouble() >= frame.value(QStringLiteral("qmlLoadStartedMs")).toDouble());
        QVERIFY(frame.value(QStringLiteral("firstFrameMs")).toDouble() >= frame.value(QStringLiteral("qmlReadyMs")).toDouble());
        QVERIFY(result.err.contains("Zolv diagnostic engine finished: code=0 status=0"));

        // Both programs kept their files below the root.
        QVERIFY(QFileInfo(root + QStringLiteral("/ui/settings-user")).isDir());
        QVERIFY(QFileInfo(root + QStringLiteral("/engine")).isDir());
    }

    // The README's run command starts this program, which launches its engine, connects and shows
    // its first frame (the build step skipped: the test runs on what is built).
    void runScriptReachesTheFirstFrameConnected()
    {
        const QString root = freshRoot(QStringLiteral("run-script"));
        // Called directly and not through run, because bash is the program here and the script has
        // to come first among its arguments.
        const DesktopRunResult result = runDesktopProgram(
            QStringLiteral("/bin/bash"), m_home.path(),
            {QStringLiteral(ZOLV_SOURCE_DIR "/scripts/run.sh"), QStringLiteral("--isolated-test-settings"), QStringLiteral("--exit-after"),
             QStringLiteral("4000")},
            90000,
            {{QStringLiteral("ZOLV_RUN_PREBUILT"), QStringLiteral("1")}, {QStringLiteral("ZOLV_BUILD_DIR"), QStringLiteral(ZOLV_BUILD_DIR)},
             {QStringLiteral("ZOLV_TEST_ROOT"), root}, {QStringLiteral("TMPDIR"), m_temporary.path()}});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QVERIFY2(!lineObject(result.err, "Zolv first frame: ").isEmpty(), result.err.constData());
        // A missing line or member reads as 0, so this also fails when no state was printed.
        QVERIFY(lineObject(result.err, "Zolv isolated diagnostic: ").value(QStringLiteral("enginePid")).toInteger() > 1);
    }

    void engineThatDoesNotStartEndsWithSix()
    {
        const QString program = programBeside(QStringLiteral("no-engine"), QByteArray());
        QVERIFY(!program.isEmpty());
        // No --exit-after is given: the run has to end by itself with 6, since a time-out would
        // give -1.
        const DesktopRunResult result = run(program, freshRoot(QStringLiteral("no-engine")), {});
        QCOMPARE(result.exitCode, 6);
        QVERIFY(result.err.contains("Zolv diagnostic engine error: 0 "));
    }

    void engineThatFailsEndsWithSeven()
    {
        // A shell script takes the engine's place and exits with 3 at once. That code shows up in
        // the error output, while the desktop program ends with its own 7.
        const QString program = programBeside(QStringLiteral("failing-engine"), QByteArrayLiteral("#!/bin/sh\nexit 3\n"));
        QVERIFY(!program.isEmpty());
        const DesktopRunResult result = run(program, freshRoot(QStringLiteral("failing")), {QStringLiteral("--exit-after"), QStringLiteral("1000")});
        QVERIFY2(result.exitCode == 7, result.err.constData());
        QVERIFY(result.err.contains("Zolv diagnostic engine finished: code=3 status=0"));
    }
};

} // namespace test_desktop_isolated

// No GUI application is needed in the test process, as the windows belong to the child program,
// which runs offscreen.
QTEST_GUILESS_MAIN(test_desktop_isolated::TestDesktopIsolated)
#include "test_desktop_isolated.moc"
