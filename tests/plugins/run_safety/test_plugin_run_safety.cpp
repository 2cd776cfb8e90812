// The run guard over records on disk: admissions by mode and by what earlier runs left behind, the
// finish of a run, and locks held by other processes (forked helpers). Files live in a temporary
// folder; the module is a small bundle and the host program a small file.
#include "plugins/run_safety/plugin_run_safety.h"
#include "plugins/run_safety/run_evidence.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace zolv::engine;
using Mode = PluginRunSafety::AdmissionMode;
using Outcome = PluginRunSafety::FinishOutcome;

namespace test_plugin_run_safety {

// Expected refusal texts. Tests compare them character for character with the error from acquire
// or finish, so a change of wording in the module has to be repeated here.
const QString kInterrupted = QStringLiteral("此插件上次运行异常或未正常退出；已禁用并保留完整状态，请点击“恢复插件”重试");
const QString kBudget = QStringLiteral("插件自动恢复预算已用尽或故障不适合自动重验证；保留故障，请明确恢复");
const QString kOverloadWait = QStringLiteral("插件此前发生处理超时，已保留完整状态，等待安全条件下的隔离重验证");
const QString kStartupSpent = QStringLiteral("本次启动已重验证或历史故障不适合启动恢复；保留诊断，请明确恢复");
const QString kDamaged = QStringLiteral("插件安全记录损坏或不可读；已禁用并保留完整状态，请点击“恢复插件”重试");
const QString kInUse = QStringLiteral("此插件仍在另一运行实例中使用，请稍后重试");
const QString kOwnerBusy = QStringLiteral("无法更新插件安全记录；保留禁用保护");
const QString kChanged = QStringLiteral("插件安全记录已改变；保留禁用保护");
// Two distinct well-formed startup tokens: 32 lower-case hex digits. identityChecks derives its
// invalid tokens from the first one, by cutting it to 31 characters and by upper-casing it.
const QString kStartupToken1 = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kStartupToken2 = QStringLiteral("fedcba9876543210fedcba9876543210");

// Builds one evidence object in which only the cause and the observed status vary, so tests can
// compare whole objects. The two are separate arguments because they can differ, as in a
// deadline-overload cause seen as "cancelled". The counters and the stream generation are JSON
// strings while the rates and frame sizes are numbers; keep those types.
QJsonObject evidence(const char *cause, const char *observed)
{
    return QJsonObject{{"version", 1},          {"cause", cause},
                       {"observedStatus", observed}, {"sampleRate", 48000},
                       {"maxBurstFrames", 256}, {"quantumFrames", 64},
                       {"transportLatencyFrames", 640}, {"streamGeneration", "1"},
                       {"dueBlocks", "900"},    {"lateBlocks", "450"},
                       {"missedCallbacks", "40"}, {"staleBlocks", "0"},
                       {"callbackCount", "225"}, {"lastCallbackGap", true}};
}

// An unopenable or unparsable file yields an empty object. A check for a value then fails, but a
// check that a key is absent passes for a missing file as well.
QJsonObject readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Replaces the whole content and closes the file on return, so the code under test can open it at
// once. Parent folders are not created; they must exist before the call.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The records of a run-safety folder, by file name.
QStringList recordNames(const QString &directory)
{
    // QDir::Hidden lets "._" companions of records show up in the list, so a stray one breaks an
    // exact comparison. Lock files end in ".json.lock" and do not match the filter. Sorting by
    // name gives a fixed order to compare with.
    return QDir(directory).entryList({"*.json"}, QDir::Files | QDir::Hidden, QDir::Name);
}

// A well-formed AppleDouble header with one entry of 4 bytes.
QByteArray appleDouble()
{
    // The explicit lengths are needed because the literals contain zero bytes. Without the 8,
    // QByteArray would stop at the first zero, which here is the first byte, and give an empty
    // array. The parts add up to 8 + 16 + 2 + 12 = 38 bytes ahead of the 4 data bytes.
    QByteArray bytes("\x00\x05\x16\x07\x00\x02\x00\x00", 8);
    bytes += QByteArray(16, '\0');
    bytes += QByteArray("\x00\x01", 2);
    bytes += QByteArray("\x00\x00\x00\x09\x00\x00\x00\x26\x00\x00\x00\x04", 12);
    bytes += QByteArray("abcd");
    return bytes;
}

// A process that holds a lock file until it is killed.
class ForkedLockHolder
{
public:
    // Forks a child that takes the lock and reports over a pipe whether it got it. The call
    // returns only after that answer, so on true the lock is already owned by a different process
    // id. A failed pipe, fork or lock attempt gives false.
    bool hold(const QString &path)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        m_pid = fork();
        // The child must never return into the test: it stays in the loop below or leaves through
        // _exit, which runs no destructors. Otherwise its copy of World would delete the temporary
        // folder that the parent still uses.
        if (m_pid == 0) {
            ::close(ready[0]);
            QLockFile lock(path);
            // Zero turns off expiry by age, so this attempt does not treat an existing lock as
            // stale merely because it is old.
            lock.setStaleLockTime(0);
            const char held = lock.tryLock(0) ? 1 : 0;
            // If the answer cannot be sent, the exit closes the pipe, and the parent reads end of
            // file instead of waiting.
            if (::write(ready[1], &held, 1) != 1)
                _exit(1);
            // pause returns after a handled signal, hence the loop: the lock has to last until
            // SIGKILL.
            for (;;)
                pause();
        }
        ::close(ready[1]);
        char held = 0;
        // Blocks until the child answers or is gone. The parent has closed its own write end
        // first; with that end open, a child dying without an answer would leave this read waiting
        // forever.
        const bool answered = ::read(ready[0], &held, 1) == 1;
        ::close(ready[0]);
        return answered && held == 1;
    }
    // Ends the holder without releasing: its lock file stays behind.
    void kill()
    {
        // This guard matters: kill with -1 would signal every process the user may signal, and 0
        // would signal the test's own process group. It covers a hold that was never called, a
        // failed fork and a second kill.
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        // Reaps the child. Until then its process id still exists, and QLockFile uses the recorded
        // id to decide whether the owner of a lock file is dead.
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    // A failing QVERIFY returns from the test early; the destructor makes sure that the paused
    // child does not outlive it.
    ~ForkedLockHolder() { kill(); }

private:
    pid_t m_pid = -1;
};

// One plug-in's module and host program in a temporary folder.
class World
{
public:
    World()
    {
        // Folders come first because QFile does not create them.
        QDir().mkpath(m_temp.path() + "/plugins/Gain.vst3/Contents/x86_64-win");
        writeBytes(module() + "/Contents/x86_64-win/Gain.vst3", "module build 1");
        writeBytes(host(), "worker program");
        // The quarantine folder exists but stays empty. otherRefusals also uses it as an empty
        // folder in place of the host program.
        QDir().mkpath(quarantine());
    }
    // Only the path is given; World's constructor does not create this folder. quarantinedModule
    // relies on that when it checks that a refusal left no folder behind.
    QString root() const { return m_temp.path() + "/plugin-run-safety"; }
    QString module() const { return m_temp.path() + "/plugins/Gain.vst3"; }
    QString host() const { return m_temp.path() + "/ZolvPluginWorker"; }
    QString quarantine() const { return m_temp.path() + "/plugin-quarantine"; }
    PluginRunSafety::Request request() const
    {
        // The class id is in lower case on purpose: emptyDirectoryAdmitsEveryMode expects it in
        // upper case in the record.
        return {"effect-1", module(), "5a4f4c56544553544741494e00000001", host(), quarantine()};
    }

    std::shared_ptr<PluginRunSafety> acquire(Mode mode, bool retry = false, const QString &startupToken = {},
                                             bool *awaiting = nullptr)
    {
        // Uses this world's standard request without a cancel flag, and puts the message into the
        // error member. Tests that need a changed request or a cancel flag call
        // PluginRunSafety::acquire directly.
        return PluginRunSafety::acquire(root(), request(), retry, nullptr, error, mode, startupToken, awaiting);
    }
    // The run-safety folder and a record template of this plug-in, from one ordinary run.
    QString directory()
    {
        // The first call makes a real run and so overwrites the error member; later calls return
        // the stored path. The path therefore stays that of the first module build even after the
        // module file changes. A failed run stores nothing, and the next call tries again.
        if (m_directory.isEmpty()) {
            const std::shared_ptr<PluginRunSafety> run = acquire(Mode::manual);
            if (!run)
                return {};
            m_directory = run->directory();
            // Keeps the identity and fingerprint of a real run, so that records written by hand
            // match this plug-in.
            m_template = run->record();
            QString ignored;
            // An ordinary completed run removes its own record, which leaves the folder empty for
            // the records a test places.
            run->finish(Outcome::completed, ignored);
        }
        return m_directory;
    }
    // Writes a record of this plug-in by hand; returns its path.
    QString place(const QString &token, const QString &phase, bool priorFailure, const QJsonObject &extra = {})
    {
        // Must come before the template is read, since directory() is what fills it. On failure
        // nothing is written and the path is empty.
        if (directory().isEmpty())
            return {};
        // The same six keys that a first run writes, as checked in emptyDirectoryAdmitsEveryMode.
        QJsonObject record{{"version", 1},
                           {"identity", m_template.value("identity")},
                           {"fingerprint", m_template.value("fingerprint")},
                           {"token", token},
                           {"phase", phase},
                           {"priorFailure", priorFailure}};
        // insert replaces an existing key, so extra can override a base field as well as add one
        // such as "evidence".
        for (auto it = extra.begin(); it != extra.end(); ++it)
            record.insert(it.key(), it.value());
        // The file's base name equals the token inside, as it does for records written by a real
        // run.
        const QString path = m_directory + "/" + token + ".json";
        writeBytes(path, QJsonDocument(record).toJson(QJsonDocument::Compact));
        return path;
    }

    // Holds the message of the latest acquire, including the one that the first directory() or
    // place() makes. Compare it before calling anything else that acquires.
    QString error;

private:
    // The folder is deleted with World. Tests declare their runs after World, so those runs are
    // destroyed first, while their files still have a folder.
    QTemporaryDir m_temp;
    QString m_directory;
    QJsonObject m_template;
};

// Pads n in lower-case hex to 32 digits: token(10) is 31 zeros and "a", and token(129) ends in
// "81".
QString token(int n) { return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')); }

// QTest runs each private slot as a test, and a slot named with "_data" supplies the rows for its
// namesake. Each test builds its own World, so no records pass from one test or row to another.
class TestPluginRunSafety : public QObject
{
    Q_OBJECT

private slots:
    void emptyDirectoryAdmitsEveryMode_data()
    {
        // Enum values travel through the table as int and are cast back in the test.
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("outcome");
        QTest::newRow("plain, completed") << int(Mode::plain) << int(Outcome::completed);
        QTest::newRow("manual, abandoned") << int(Mode::manual) << int(Outcome::abandoned);
        QTest::newRow("automatic, completed") << int(Mode::automatic) << int(Outcome::completed);
        QTest::newRow("startup, abandoned") << int(Mode::startup) << int(Outcome::abandoned);
    }
    void emptyDirectoryAdmitsEveryMode()
    {
        QFETCH(int, mode);
        QFETCH(int, outcome);
        World world;
        // The startup token is passed in all four modes; the three others are still admitted with
        // it.
        const std::shared_ptr<PluginRunSafety> run = world.acquire(Mode(mode), false, kStartupToken1);
        QVERIFY2(run, qPrintable(world.error));
        const QJsonObject onDisk = readJson(run->recordPath());
        // keys() comes back sorted, so the expected list is alphabetical. The comparison is exact:
        // a run without history carries no evidence, recovery or budget keys.
        QCOMPARE(QStringList(onDisk.keys()),
                 QStringList({"fingerprint", "identity", "phase", "priorFailure", "token", "version"}));
        QCOMPARE(onDisk.value("phase").toString(), QStringLiteral("active"));
        QCOMPARE(onDisk.value("priorFailure").toBool(), false);
        QCOMPARE(onDisk.value("token").toString(), run->token());
        QCOMPARE(QFileInfo(run->recordPath()).completeBaseName(), run->token());
        const QJsonObject identity = onDisk.value("identity").toObject();
        QCOMPARE(identity.value("classId").toString(), QStringLiteral("5A4F4C56544553544741494E00000001"));
        // The module is identified by its canonical path with the case folded, so the expected
        // value is built in the same way.
        QCOMPARE(identity.value("module").toString(), QFileInfo(world.module()).canonicalFilePath().toCaseFolded());
        QCOMPARE(identity.value("format").toString(), QStringLiteral("VST3"));
        // The folder: the identity's hash, then the run fingerprint.
        const QByteArray identityHash =
            QCryptographicHash::hash(QJsonDocument(identity).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256)
                .toHex();
        // The hash is recomputed from the identity read back from disk. That works because
        // QJsonObject keeps its keys sorted, so compact output of equal objects gives equal bytes.
        QCOMPARE(run->directory(), world.root() + "/" + identityHash + "/" + onDisk.value("fingerprint").toString());
        QVERIFY(QFileInfo::exists(run->recordPath() + ".lock"));
        // The lock's AppleDouble companion goes with the lock.
        QVERIFY(writeBytes(run->directory() + "/._" + run->token() + ".json.lock", appleDouble()));
        QString error;
        QVERIFY(run->finish(Outcome(outcome), error));
        QVERIFY(!QFileInfo::exists(run->recordPath()));
        QVERIFY(!QFileInfo::exists(run->recordPath() + ".lock"));
        // With hidden files included, the empty list shows that the "._" companion is gone and
        // that no owner.lock stays behind either.
        QCOMPARE(QDir(run->directory()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    void identityChecks_data()
    {
        QTest::addColumn<QString>("classId");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("retry");
        QTest::addColumn<QString>("startupToken");
        QTest::addColumn<QString>("error");
        const QString classId = "5A4F4C56544553544741494E00000001";
        const QString startupInvalid = "插件启动恢复身份无效，未运行插件";
        // The token is valid in this row, so the refusal comes from combining startup mode with a
        // retry.
        QTest::newRow("startup with retry") << classId << int(Mode::startup) << true << kStartupToken1 << startupInvalid;
        QTest::newRow("startup token of 31") << classId << int(Mode::startup) << false << kStartupToken1.left(31)
                                             << startupInvalid;
        QTest::newRow("startup token upper case") << classId << int(Mode::startup) << false << kStartupToken1.toUpper()
                                                  << startupInvalid;
        // Replacing the first digit gives "GA4F...", still 32 characters but not hex. It is
        // refused with a different message from the id of the wrong length in the next row.
        QTest::newRow("class id with G") << QString(classId).replace(0, 1, "G") << int(Mode::manual) << false
                                         << QString() << "插件组件身份无效，未运行插件";
        QTest::newRow("class id of 31") << classId.left(31) << int(Mode::manual) << false << QString()
                                        << "插件安全身份无效，未运行插件";
    }
    void identityChecks()
    {
        QFETCH(QString, classId);
        QFETCH(int, mode);
        QFETCH(bool, retry);
        QFETCH(QString, startupToken);
        QFETCH(QString, error);
        World world;
        PluginRunSafety::Request request = world.request();
        request.classId = classId;
        QString text;
        // Calls the module directly because World::acquire builds its own request with a valid
        // class id.
        QVERIFY(!PluginRunSafety::acquire(world.root(), request, retry, nullptr, text, Mode(mode), startupToken));
        QCOMPARE(text, error);
    }

    // A record left "active" by an engine that died, without evidence.
    void interruptedRecord_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("error"); // empty: adopted
        // One and the same record is met by four modes, and only manual takes it over. Startup
        // refuses although its token is unused, while startupRecoveryOncePerToken shows the same
        // token being admitted when the record holds timeout evidence.
        QTest::newRow("manual adopts") << int(Mode::manual) << QString();
        QTest::newRow("plain refuses") << int(Mode::plain) << kInterrupted;
        QTest::newRow("automatic refuses") << int(Mode::automatic) << kBudget;
        QTest::newRow("startup refuses") << int(Mode::startup) << kStartupSpent;
    }
    void interruptedRecord()
    {
        QFETCH(int, mode);
        QFETCH(QString, error);
        World world;
        const QString left = world.place(token(1), "active", false);
        const std::shared_ptr<PluginRunSafety> run = world.acquire(Mode(mode), false, kStartupToken1);
        if (!error.isEmpty()) {
            QVERIFY(!run);
            QCOMPARE(world.error, error);
            QVERIFY(QFileInfo::exists(left));
            // A refused admission must leave the history as it was: the old record is still there,
            // and no record of the refused run has joined it.
            QCOMPARE(recordNames(world.directory()), QStringList({token(1) + ".json"}));
            return;
        }
        QVERIFY2(run, qPrintable(world.error));
        QVERIFY(!QFileInfo::exists(left));
        const QJsonObject record = readJson(run->recordPath());
        // Taking over an earlier record marks the new run as a recovery. There is no priorEvidence
        // because the old record had none to hand on.
        QCOMPARE(record.value("priorFailure").toBool(), true);
        QVERIFY(!record.contains("priorEvidence"));
        // A recovery run lifts the protection only once marked succeeded.
        QString text;
        // finish returns true although the record ends as "failed": the result says that the
        // ending was recorded, not that the plug-in is free to run again.
        QVERIFY(run->finish(Outcome::completed, text));
        QCOMPARE(readJson(run->recordPath()).value("phase").toString(), QStringLiteral("failed"));
        QVERIFY(!readJson(run->recordPath()).contains("evidence"));
    }

    // Refusals of the evaluation and of the steps around it, each on its own history.
    void otherRefusals_data()
    {
        QTest::addColumn<QString>("history");
        QTest::addColumn<QString>("error");
        QTest::newRow("recovery that never ended, no evidence")
            << "unfinished recovery"
            << "此前插件恢复未正常结束，缺少可验证的故障原因；已保留完整状态，请点击“恢复插件”确认重试";
        QTest::newRow("interrupted run beside a processing timeout")
            << "interrupted and overload" << "插件历史同时含有未完成运行和处理超时；已保留完整状态，请明确恢复";
        QTest::newRow("live recovery not yet vouched for")
            << "live recovery" << "此前插件运行或恢复尚未结束；保持静音，请等待本次结果";
        QTest::newRow("cancelled") << "cancelled" << "插件准备已取消，未运行插件";
        QTest::newRow("module gone") << "module gone" << "无法核实插件或宿主文件，保持静音：插件内容不可读";
        QTest::newRow("empty host folder") << "empty host" << "无法核实插件或宿主文件，保持静音：插件目录为空";
    }
    void otherRefusals()
    {
        QFETCH(QString, history);
        QFETCH(QString, error);
        World world;
        // Declared outside the branches so that the recovery run is still alive at the final
        // acquire. Inside its branch it would be destroyed too early, and the case would become an
        // unfinished recovery.
        std::shared_ptr<PluginRunSafety> live;
        PluginRunSafety::Request request = world.request();
        // A nonzero value cancels the admission. The other histories pass the same pointer with
        // the value 0.
        std::uint8_t cancel = 0;
        if (history == "unfinished recovery") {
            // "active" together with priorFailure true stands for a recovery that did not end.
            // With priorFailure false, the same record would be adopted by manual mode.
            world.place(token(20), "active", true);
        } else if (history == "interrupted and overload") {
            world.place(token(21), "active", false);
            world.place(token(22), "failed", false, {{"evidence", evidence("deadline-overload", "cancelled")}});
        } else if (history == "live recovery") {
            world.place(token(23), "active", false);
            // This run adopts token(23) and so becomes a recovery itself. Until it is marked
            // succeeded, it blocks a second run, unlike the ordinary live runs in scanLimits,
            // which exist side by side.
            live = world.acquire(Mode::manual);
            QVERIFY2(live, qPrintable(world.error));
        } else if (history == "cancelled") {
            cancel = 1;
        } else if (history == "module gone") {
            QVERIFY(QDir(world.module()).removeRecursively());
        } else if (history == "empty host") {
            request.hostPath = world.quarantine();
        }
        QString text;
        // Starts as true so that the last check proves that acquire sets it to false on these
        // refusals rather than leaving it alone.
        bool awaiting = true;
        QVERIFY(!PluginRunSafety::acquire(world.root(), request, false, &cancel, text, Mode::manual, {}, &awaiting));
        QCOMPARE(text, error);
        QVERIFY(!awaiting);
    }

    void failedCrashRecord_data()
    {
        QTest::addColumn<bool>("retry");
        QTest::newRow("without retry") << false;
        QTest::newRow("with retry") << true;
    }
    void failedCrashRecord()
    {
        QFETCH(bool, retry);
        World world;
        const QJsonObject crash = evidence("crashed", "crashed");
        // A record that ended as "failed" with a crash cause needs an explicit retry, unlike an
        // interrupted one without evidence, which manual mode adopts by itself.
        const QString left = world.place(token(7), "failed", false, {{"evidence", crash}});
        const std::shared_ptr<PluginRunSafety> run = world.acquire(Mode::manual, retry);
        if (!retry) {
            QVERIFY(!run);
            QCOMPARE(world.error, kInterrupted);
            QVERIFY(QFileInfo::exists(left));
            return;
        }
        QVERIFY2(run, qPrintable(world.error));
        const QJsonObject record = readJson(run->recordPath());
        QCOMPARE(record.value("priorFailure").toBool(), true);
        // The new record carries the old evidence and the token it came from. This keeps the
        // diagnosis, since the old file is deleted.
        QCOMPARE(record.value("priorEvidence").toObject(), crash);
        QCOMPARE(record.value("priorEvidenceToken").toString(), token(7));
        QVERIFY(!QFileInfo::exists(left));
        // Marked succeeded and ended in order, the recovery lifts the protection.
        QString text;
        // The order matters: markSucceeded has to come before finish. Without it a completed
        // recovery is still written as "failed", as interruptedRecord shows.
        QVERIFY(run->markSucceeded(text));
        QVERIFY(run->finish(Outcome::completed, text));
        QVERIFY(!QFileInfo::exists(run->recordPath()));
        // Plain mode refuses an interrupted or failed record, so its admission shows that nothing
        // of the old failure is left.
        QVERIFY(world.acquire(Mode::plain));
    }

    // A processing timeout: manual waits for revalidation, automatic adopts once.
    void deadlineOverloadHistory()
    {
        World world;
        const QJsonObject overload = evidence("deadline-overload", "deadline-overload");
        world.place(token(3), "failed", false, {{"evidence", overload}});
        // The same variable serves both calls. Manual mode turns it to true, and the refusal in
        // plain mode must then set it back to false.
        bool awaiting = false;
        QVERIFY(!world.acquire(Mode::manual, false, {}, &awaiting));
        QCOMPARE(world.error, kOverloadWait);
        QVERIFY(awaiting);
        QVERIFY(!world.acquire(Mode::plain, false, {}, &awaiting));
        QCOMPARE(world.error, kInterrupted);
        QVERIFY(!awaiting);

        std::shared_ptr<PluginRunSafety> run = world.acquire(Mode::automatic);
        QVERIFY2(run, qPrintable(world.error));
        QJsonObject record = readJson(run->recordPath());
        // The attempt is counted when the run is admitted, so it is spent even if that run never
        // reaches its finish.
        QCOMPARE(record.value("automaticRecoveryAttempts").toInt(), 1);
        QCOMPARE(record.value("priorEvidence").toObject(), overload);
        // The revalidation times out again: the budget is spent.
        run->markFaulted();
        run->recordEvidence(overload);
        QString text;
        QVERIFY(run->finish(Outcome::fault, text));
        record = readJson(run->recordPath());
        QCOMPARE(record.value("phase").toString(), QStringLiteral("failed"));
        QCOMPARE(record.value("evidence").toObject(), overload);
        // Drops the run object, so that the next admission meets only the finished record on disk.
        run.reset();
        QVERIFY(!world.acquire(Mode::automatic));
        QCOMPARE(world.error, kBudget);
        // An explicit retry drops the budget key.
        run = world.acquire(Mode::manual, true);
        QVERIFY2(run, qPrintable(world.error));
        QVERIFY(!readJson(run->recordPath()).contains("automaticRecoveryAttempts"));
    }

    void startupRecoveryOncePerToken()
    {
        World world;
        const QJsonObject overload = evidence("deadline-overload", "deadline-overload");
        world.place(token(4), "failed", false, {{"evidence", overload}});
        std::shared_ptr<PluginRunSafety> run = world.acquire(Mode::startup, false, kStartupToken1);
        QVERIFY2(run, qPrintable(world.error));
        QCOMPARE(readJson(run->recordPath()).value("startupRecoveryToken").toString(), kStartupToken1);
        // A startup recovery also counts as an automatic attempt, besides noting its token.
        QCOMPARE(readJson(run->recordPath()).value("automaticRecoveryAttempts").toInt(), 1);
        run->recordEvidence(overload);
        QString text;
        QVERIFY(run->finish(Outcome::fault, text));
        run.reset();
        QVERIFY(!world.acquire(Mode::startup, false, kStartupToken1));
        QCOMPARE(world.error, kStartupSpent);
        // A new token is admitted although the previous startup run had already counted one
        // attempt: for startup mode the token decides, not the count.
        run = world.acquire(Mode::startup, false, kStartupToken2);
        QVERIFY2(run, qPrintable(world.error));
        QCOMPARE(readJson(run->recordPath()).value("startupRecoveryToken").toString(), kStartupToken2);
    }

    void scanLimits()
    {
        World world;
        const QString directory = world.directory();
        std::vector<std::shared_ptr<PluginRunSafety>> live;
        // 128 runs may be live at once for one plug-in. The loop fills that limit exactly, and the
        // next acquire would be number 129.
        for (int i = 0; i < 128; ++i) {
            live.push_back(world.acquire(Mode::manual));
            QVERIFY2(live.back(), qPrintable(world.error));
        }
        QVERIFY(!world.acquire(Mode::manual));
        // The refusal for too many live runs has its own text, different from the one below for
        // too many records left on disk.
        QCOMPARE(world.error, QStringLiteral("同一效果器的运行实例过多，保持静音；请先停止音效"));
        // Dropped without finishing, the 128 runs leave interrupted records; one more makes 129.
        QCOMPARE(live.front()->directory(), directory);
        live.clear();
        world.place(token(129), "active", false);
        // 128 dropped runs plus the one placed by hand.
        QCOMPARE(recordNames(directory).size(), 129);
        QVERIFY(!world.acquire(Mode::manual));
        QCOMPARE(world.error, QStringLiteral("插件安全记录超出检查限制，保持静音；请明确恢复插件"));
        // A retry looks at up to 4096 and takes them all over.
        const std::shared_ptr<PluginRunSafety> run = world.acquire(Mode::manual, true);
        QVERIFY2(run, qPrintable(world.error));
        // After the retry the 129 old records have given way to a single one, that of the new run.
        QCOMPARE(recordNames(directory), QStringList({run->token() + ".json"}));
    }

    void oversizedRecord()
    {
        World world;
        const QString path = world.directory() + "/" + token(5) + ".json";
        // 65537 is 64 KiB plus one byte.
        QVERIFY(writeBytes(path, QByteArray(65537, ' ')));
        QVERIFY(!world.acquire(Mode::manual));
        QCOMPARE(world.error, kDamaged);
        const std::shared_ptr<PluginRunSafety> run = world.acquire(Mode::manual, true);
        QVERIFY2(run, qPrintable(world.error));
        // A retry also clears a record that could not be read.
        QVERIFY(!QFileInfo::exists(path));
    }

    void appleDoubleCompanions_data()
    {
        QTest::addColumn<bool>("wellFormed");
        QTest::newRow("well-formed companion") << true;
        QTest::newRow("malformed companion") << false;
    }
    void appleDoubleCompanions()
    {
        QFETCH(bool, wellFormed);
        World world;
        const QString record = world.place(token(6), "active", false);
        const QString companion = world.directory() + "/._" + token(6) + ".json";
        // The malformed text is 30 bytes long, so it is refused for its content and not for being
        // shorter than a 26-byte header.
        QVERIFY(writeBytes(companion, wellFormed ? appleDouble() : QByteArray("not a header at all, 26+ bytes")));
        const std::shared_ptr<PluginRunSafety> run = world.acquire(Mode::manual);
        // The record itself could be adopted by manual mode; the malformed companion beside it is
        // enough to block the admission.
        if (!wellFormed) {
            QVERIFY(!run);
            QCOMPARE(world.error, kDamaged);
            return;
        }
        QVERIFY2(run, qPrintable(world.error));
        QVERIFY(!QFileInfo::exists(record));
        QVERIFY(!QFileInfo::exists(companion));
    }

    void recordLockOfAnotherProcess()
    {
        World world;
        const QString record = world.place(token(8), "active", false);
        ForkedLockHolder holder;
        // The run's own lock has the same name, the record path plus ".lock", so the helper looks
        // like a live run in another process.
        QVERIFY(holder.hold(record + ".lock"));
        QVERIFY(!world.acquire(Mode::manual));
        QCOMPARE(world.error, kInUse);
        QVERIFY(QFileInfo::exists(record));
        // The holder dies without releasing: its lock file is taken over and deleted.
        holder.kill();
        // Confirms that the killed holder really left its lock file. Without this, the next
        // acquire would not show that a leftover lock is taken over.
        QVERIFY(QFileInfo::exists(record + ".lock"));
        const std::shared_ptr<PluginRunSafety> run = world.acquire(Mode::manual);
        QVERIFY2(run, qPrintable(world.error));
        QVERIFY(!QFileInfo::exists(record + ".lock"));
        QVERIFY(!QFileInfo::exists(record));
        QCOMPARE(readJson(run->recordPath()).value("priorFailure").toBool(), true);
    }

    void ownerLockHeldElsewhere()
    {
        World world;
        const std::shared_ptr<PluginRunSafety> run = world.acquire(Mode::manual);
        QVERIFY2(run, qPrintable(world.error));
        run->recordEvidence(evidence("crashed", "crashed"));
        QFile recordFile(run->recordPath());
        QVERIFY(recordFile.open(QIODevice::ReadOnly));
        // The bytes before the failed finish, for comparison below: a finish that cannot get the
        // lock must not touch the record.
        const QByteArray before = recordFile.readAll();
        recordFile.close();
        ForkedLockHolder holder;
        // finish and acquire both need owner.lock in this folder, so one foreign holder blocks
        // both, each with its own message.
        QVERIFY(holder.hold(run->directory() + "/owner.lock"));
        QString text;
        QVERIFY(!run->finish(Outcome::fault, text));
        QCOMPARE(text, kOwnerBusy);
        QVERIFY(recordFile.open(QIODevice::ReadOnly));
        QCOMPARE(recordFile.readAll(), before);
        recordFile.close();
        // A failed finish leaves the run unfinished, which is what allows the same call to be
        // repeated once the lock is free.
        QVERIFY(!run->isFinished());
        QVERIFY(!world.acquire(Mode::manual, true));
        QCOMPARE(world.error, QStringLiteral("插件安全记录正被使用，保持静音；请稍后恢复"));
        // Once the holder is gone, the same finish goes through.
        holder.kill();
        QVERIFY2(run->finish(Outcome::fault, text), qPrintable(text));
        QCOMPARE(readJson(run->recordPath()).value("phase").toString(), QStringLiteral("failed"));
    }

    void editedToken()
    {
        World world;
        const std::shared_ptr<PluginRunSafety> run = world.acquire(Mode::manual);
        QVERIFY2(run, qPrintable(world.error));
        QJsonObject record = readJson(run->recordPath());
        // Only the token inside the file changes; the file name keeps the run's own token. finish
        // notices the mismatch, refuses, and leaves the edited bytes exactly as they are.
        record.insert("token", token(9));
        const QByteArray edited = QJsonDocument(record).toJson(QJsonDocument::Compact);
        QVERIFY(writeBytes(run->recordPath(), edited));
        QString text;
        QVERIFY(!run->finish(Outcome::completed, text));
        QCOMPARE(text, kChanged);
        QFile file(run->recordPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), edited);
    }

    void rebuiltModuleOpensANewDirectory()
    {
        World world;
        const QString left = world.place(token(10), "failed", false, {{"evidence", evidence("crashed", "crashed")}});
        QVERIFY(!world.acquire(Mode::plain));
        // The new content has the same length as "module build 1", so the file size alone could
        // not reveal the change.
        QVERIFY(writeBytes(world.module() + "/Contents/x86_64-win/Gain.vst3", "module build 2"));
        const std::shared_ptr<PluginRunSafety> run = world.acquire(Mode::plain);
        QVERIFY2(run, qPrintable(world.error));
        // world.directory() returns the stored folder of the first build. A different folder means
        // that the crash record there no longer blocks the plug-in, yet it stays on disk.
        QVERIFY(run->directory() != world.directory());
        QVERIFY(QFileInfo::exists(left));
    }

    void quarantinedModule()
    {
        World world;
        // Rebuilds the name of the quarantine entry: the SHA-256, in hex, of the cleaned,
        // canonical and case-folded module path. Any difference in these steps gives another name,
        // and the entry would not be found.
        const QString normalised = QDir::cleanPath(QFileInfo(world.module()).canonicalFilePath()).toCaseFolded();
        const QByteArray name = QCryptographicHash::hash(normalised.toUtf8(), QCryptographicHash::Sha256).toHex();
        QVERIFY(writeBytes(world.quarantine() + "/" + name + ".json", "{}"));
        // Even an explicit retry does not override the quarantine.
        QVERIFY(!world.acquire(Mode::manual, true));
        QCOMPARE(world.error, QStringLiteral("此插件扫描已禁用；请先在插件管理中明确重新扫描，再恢复插件"));
        // The refusal comes before any run-safety folder is made. This holds only because the test
        // calls neither directory() nor place(), which would create it.
        QVERIFY(!QFileInfo::exists(world.root()));
    }

    // A newer run takes over the record of a live run that faulted; the faulted run's final evidence
    // goes to the newer record when that has none.
    void handOverToANewerRun()
    {
        World world;
        const std::shared_ptr<PluginRunSafety> first = world.acquire(Mode::manual);
        QVERIFY2(first, qPrintable(world.error));
        first->markFaulted();
        // A live faulted run's record is rewritten as failed and refuses an ordinary admission.
        QVERIFY(!world.acquire(Mode::manual));
        QCOMPARE(world.error, kInterrupted);
        QCOMPARE(readJson(first->recordPath()).value("phase").toString(), QStringLiteral("failed"));
        const std::shared_ptr<PluginRunSafety> second = world.acquire(Mode::manual, true);
        QVERIFY2(second, qPrintable(world.error));
        QVERIFY(!QFileInfo::exists(first->recordPath()));
        // The first run has recorded no evidence yet, so there was nothing to hand over at this
        // point.
        QVERIFY(!readJson(second->recordPath()).contains("priorEvidence"));
        const QJsonObject crash = evidence("crashed", "crashed");
        first->recordEvidence(crash);
        QString text;
        // The first run's record is already gone, yet its finish succeeds: the evidence goes into
        // the second run's record instead.
        QVERIFY2(first->finish(Outcome::fault, text), qPrintable(text));
        const QJsonObject record = readJson(second->recordPath());
        QCOMPARE(record.value("priorEvidence").toObject(), crash);
        QCOMPARE(record.value("priorEvidenceToken").toString(), first->token());
        // The second run itself must know the evidence too, not only its file.
        QCOMPARE(second->record().value("priorEvidence").toObject(), crash);
        QVERIFY(!QFileInfo::exists(first->recordPath()));
    }

    void finishOutcomes_data()
    {
        QTest::addColumn<bool>("recovery");
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("cause"); // evidence recorded; empty: none
        QTest::addColumn<QString>("written"); // empty: removed; else the cause written ("-": no evidence)
        // A fault with only "ready" evidence is written as "teardown-fault", while the next row
        // shows that a real cause such as "crashed" is kept.
        QTest::newRow("ordinary, fault, ready") << false << false << int(Outcome::fault) << "ready" << "teardown-fault";
        QTest::newRow("ordinary, fault, crashed") << false << false << int(Outcome::fault) << "crashed" << "crashed";
        QTest::newRow("ordinary, fault, none") << false << false << int(Outcome::fault) << "" << "-";
        QTest::newRow("ordinary, completed") << false << false << int(Outcome::completed) << "ready" << "";
        // Here "ready" stays as it is, since the outcome is not a fault; the record is written
        // only because the recovery was not marked succeeded.
        QTest::newRow("recovery, not succeeded") << true << false << int(Outcome::completed) << "ready" << "ready";
        QTest::newRow("recovery, succeeded") << true << true << int(Outcome::completed) << "ready" << "";
        // Success alone does not lift the protection: the run must also end as completed.
        // Abandoned, it still leaves a failed record.
        QTest::newRow("recovery, succeeded, abandoned") << true << true << int(Outcome::abandoned) << "ready" << "ready";
    }
    void finishOutcomes()
    {
        QFETCH(bool, recovery);
        QFETCH(bool, succeeded);
        QFETCH(int, outcome);
        QFETCH(QString, cause);
        QFETCH(QString, written);
        World world;
        if (recovery)
            world.place(token(11), "active", false);
        // Manual mode adopts the placed record if there is one, which turns the run into a
        // recovery; without it the run is an ordinary one.
        const std::shared_ptr<PluginRunSafety> run = world.acquire(Mode::manual);
        QVERIFY2(run, qPrintable(world.error));
        QCOMPARE(readJson(run->recordPath()).value("priorFailure").toBool(), recovery);
        QString text;
        if (succeeded)
            QVERIFY(run->markSucceeded(text));
        if (!cause.isEmpty())
            run->recordEvidence(evidence(cause.toLatin1().constData(), cause.toLatin1().constData()));
        QVERIFY2(run->finish(Outcome(outcome), text), qPrintable(text));
        if (written.isEmpty()) {
            QVERIFY(!QFileInfo::exists(run->recordPath()));
            QVERIFY(!QFileInfo::exists(run->recordPath() + ".lock"));
            return;
        }
        const QJsonObject record = readJson(run->recordPath());
        QCOMPARE(record.value("phase").toString(), QStringLiteral("failed"));
        QCOMPARE(record.contains("evidence"), written != "-");
        if (written != "-")
            QCOMPARE(record.value("evidence").toObject().value("cause").toString(), written);
        QVERIFY(!QFileInfo::exists(run->recordPath() + ".lock"));
        if (outcome == int(Outcome::fault)) {
            // After a fault, success can no longer be claimed, so the protection cannot be lifted
            // afterwards.
            QVERIFY(!run->markSucceeded(text));
            QCOMPARE(text, QStringLiteral("插件已发生故障，未解除禁用"));
        }
    }

    void finishTwice()
    {
        World world;
        const std::shared_ptr<PluginRunSafety> run = world.acquire(Mode::manual);
        QVERIFY2(run, qPrintable(world.error));
        QString text;
        QVERIFY(run->finish(Outcome::fault, text));
        // Removed by hand so that a second write would show: the repeated finish must report
        // success without creating the file again.
        QVERIFY(QFile::remove(run->recordPath()));
        QVERIFY(run->finish(Outcome::fault, text));
        QVERIFY(text.isEmpty());
        QVERIFY(!QFileInfo::exists(run->recordPath()));
        // Evidence after the finish changes nothing.
        run->recordEvidence(evidence("crashed", "crashed"));
        QVERIFY(!run->record().contains("evidence"));
    }
};

} // namespace test_plugin_run_safety

// Runs the tests under QCoreApplication, so no display is needed. The include below is required
// because the Q_OBJECT class is declared in this source file rather than in a header.
QTEST_GUILESS_MAIN(test_plugin_run_safety::TestPluginRunSafety)
#include "test_plugin_run_safety.moc"
