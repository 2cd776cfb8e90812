#include "plugins/state/plugin_state_reference.h"
#include "plugins/state/plugin_state_store.h"

#include "state_payloads.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

namespace test_plugin_state_store_processes {

using namespace zolv::plugins;
using zolv::tests::statePayload;

namespace {

const QString kClassId = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
// The class id the helper's writer stores under.
const QString kWriterClassId = QStringLiteral("00112233445566778899AABBCCDDEEFF");

bool waitForLine(QProcess &process, const QByteArray &line)
{
    if (!process.waitForStarted(30000))
        return false;
    QElapsedTimer waited;
    waited.start();
    while (!process.canReadLine()) {
        if (waited.elapsed() > 30000 || process.state() != QProcess::Running)
            return false;
        process.waitForReadyRead(100);
    }
    return process.readLine().trimmed() == line;
}

} // namespace

class TestPluginStateStoreProcesses : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void lockHeldByAnotherProcess();
    void killedWriterLeavesOnlyWholeFiles();

private:
    std::unique_ptr<QTemporaryDir> m_directory;
    QString m_root;
};

void TestPluginStateStoreProcesses::init()
{
    m_directory = std::make_unique<QTemporaryDir>();
    QVERIFY(m_directory->isValid());
    m_root = QDir(m_directory->path()).canonicalPath() + QStringLiteral("/Zolv/PluginState/v1");
}

void TestPluginStateStoreProcesses::lockHeldByAnotherProcess()
{
    const QByteArray payload = statePayload(524289, 1);
    const PluginStateStoreOptions options = pluginStateStoreOptions(m_root);
    QJsonValue value;
    QString error;
    QVERIFY2(storePluginState(options, payload, kClassId, value, error), qPrintable(error));

    QProcess holder;
    holder.start(QStringLiteral(ZOLV_PLUGIN_STATE_HELPER), {QStringLiteral("hold-lock"), m_root});
    QVERIFY(waitForLine(holder, "locked"));

    // Reads wait for the lock as writes do, for the whole wait of the options.
    QElapsedTimer waited;
    waited.start();
    QByteArray restored;
    QVERIFY(!restorePluginState(options, value, kClassId, restored, error));
    QCOMPARE(error, QStringLiteral("插件状态存储繁忙，等待锁超时，请稍后重试"));
    qInfo("the restore gave up after %lld ms", waited.elapsed());
    QJsonValue other;
    PluginStateStoreOptions quick = options;
    quick.lockWaitMs = 50;
    QVERIFY(!storePluginState(quick, statePayload(524290, 2), kClassId, other, error));
    QCOMPARE(error, QStringLiteral("插件状态存储繁忙，等待锁超时，请稍后重试"));
    QVERIFY(other.isNull());

    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(10000));
    QCOMPARE(holder.exitCode(), 0);
    QVERIFY2(restorePluginState(options, value, kClassId, restored, error), qPrintable(error));
    QCOMPARE(restored, payload);
}

// A writer killed at any moment leaves the store consistent: only whole files under their hash,
// no temporary, and the next write goes through.
void TestPluginStateStoreProcesses::killedWriterLeavesOnlyWholeFiles()
{
    QRandomGenerator moments(20261227);
    const PluginStateStoreOptions options = pluginStateStoreOptions(m_root);
    // A file under a state name is never changed again, so each is checked once.
    QSet<QString> checked{QStringLiteral(".lock")};
    for (quint32 round = 0; round < 50; ++round) {
        QProcess writer;
        writer.start(QStringLiteral(ZOLV_PLUGIN_STATE_HELPER),
                     {QStringLiteral("write"), m_root, QString::number(round + 1)});
        QVERIFY(waitForLine(writer, "ready"));
        // Up to a few writes in: the kill lands in any step of one of them.
        std::this_thread::sleep_for(std::chrono::microseconds(moments.bounded(1200000)));
        writer.kill();
        QVERIFY(writer.waitForFinished(10000));
        QVERIFY2(writer.exitStatus() == QProcess::CrashExit, writer.readAllStandardError().constData());

        const QByteArray next = statePayload(524289 + round, 100 + round);
        QJsonValue value;
        QString error;
        QVERIFY2(storePluginState(options, next, kClassId, value, error), qPrintable(error));

        const QStringList entries =
            QDir(m_root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &entry : entries) {
            if (checked.contains(entry))
                continue;
            QFile file(m_root + QLatin1Char('/') + entry);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            // The writer's states are 8 to 20 MiB, ours half a MiB: its hash first, ours only for a
            // file that is not one of its.
            const bool whole = entry == pluginStateIdentityHash(bytes, kWriterClassId)
                || entry == pluginStateIdentityHash(bytes, kClassId);
            QVERIFY2(whole, qPrintable(QStringLiteral("round %1: %2").arg(round).arg(entry)));
            checked.insert(entry);
        }
    }
}

} // namespace test_plugin_state_store_processes

QTEST_GUILESS_MAIN(test_plugin_state_store_processes::TestPluginStateStoreProcesses)
#include "test_plugin_state_store_processes.moc"
