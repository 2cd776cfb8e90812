// The engine's settings store on a folder that turns read-only and writable again: a failed sync
// is reported, and once the folder takes writes again the next sync is reported written and the
// file holds what the store held, without the keys of the system scope.

#include "apps/engine/seams/settings_store.h"
#include "fixtures/isolated_settings.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace test_settings_store {

namespace {

bool run(const QString &program, const QStringList &arguments)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

} // namespace

class TestSettingsStore : public QObject
{
    Q_OBJECT

private slots:
    void aFailedSyncIsNotTheLastWord()
    {
        QTemporaryDir root;
        fixture::isolateSettingsIn(root.path());
        {
            QSettings system(QSettings::IniFormat, QSettings::SystemScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
            system.setValue(QStringLiteral("system/only"), 7);
            system.sync();
        }
        zolv::engine::SettingsStore store;
        store.setValue(QStringLiteral("kept"), 1);
        store.setValue(QStringLiteral("gone"), 1);
        store.sync();
        QCOMPARE(store.status(), QSettings::NoError);
        const QString folder = root.filePath(QStringLiteral("user/Zolv"));
        if (!run(QStringLiteral("mount"), {QStringLiteral("--bind"), folder, folder}))
            QSKIP("a folder cannot be bind-mounted here (it needs root)");
        const bool readOnly = run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), folder});

        store.setValue(QStringLiteral("kept"), 2);
        store.remove(QStringLiteral("gone"));
        store.sync();
        const QSettings::Status whileReadOnly = store.status();
        QVERIFY(run(QStringLiteral("umount"), {folder}));
        QVERIFY(readOnly);
        QCOMPARE(whileReadOnly, QSettings::AccessError);

        store.setValue(QStringLiteral("later"), 3);
        store.sync();
        QCOMPARE(store.status(), QSettings::NoError);
        QCOMPARE(store.value(QStringLiteral("system/only")).toInt(), 7);
        QFile file(store.fileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY2(text.contains("kept=2") && text.contains("later=3"), text.constData());
        QVERIFY2(!text.contains("gone") && !text.contains("only"), text.constData());
    }
};

} // namespace test_settings_store

QTEST_GUILESS_MAIN(test_settings_store::TestSettingsStore)
#include "test_settings_store.moc"
