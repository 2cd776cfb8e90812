// The run over modules with a scripted scan function and no processes: every outcome of the run,
// what each leaves in the disable and cache records, cancels, a replaced worker, and the record
// stores' keys and maintenance walks.
#include "plugins/scan/scan_orchestration.h"
#include "plugins/scan/scan_records.h"
#include "plugins/scan/scan_result.h"
#include "plugins/scan/scan_test_files.h"

#include <QDateTime>
#include <QDirIterator>
#include <QJsonDocument>
#include <QLockFile>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace zolv::engine;
using namespace scan_test_files;

namespace test_scan_orchestration {

// The shape of the record the run returns, tested field by field in checkKind. A refusal says
// nothing about the module itself and carries neither "disabled" nor "protocol"; scanned and
// cached differ just in the "cached" flag.
enum class Kind { refusal, disabled, scanned, cached };
// What the module's disable record is after the run.
enum class Record { absent, present, priorBytes, priorObject };

// Used twice in the table: it is written into the record that an unfinished scan leaves behind,
// and it is the error the next run must report from that record.
const QString kInterruptedText = QStringLiteral("上次插件扫描未完成，请明确重新扫描");

// One temporary world: a worker program, a module bundle, the two record directories.
struct World {
    // Must stay the first member: the default initialisers below call dir.path(), and members are
    // initialised in the order of their declaration. Its destructor removes the whole tree.
    QTemporaryDir dir;
    QString cache = dir.path() + "/cache/plugins";
    // The store sits one level below "data", so a row can block it at two depths: a file named
    // "data" also stops the lock folder beside the store, while a file in place of the store
    // itself leaves the locks working.
    QString quarantine = dir.path() + "/data/plugin-quarantine";
    QString worker = dir.path() + "/bin/ZolvPluginWorker";
    QString module = dir.path() + "/vst3/Gain.vst3";
    // The run gets the address of this flag and the scan functions set it through World. Nothing
    // clears it, so a second run in the same world starts cancelled; cancelStopsTheRun relies on
    // that.
    std::atomic<bool> cancel{false};
    // Calls of the scan function over all runs in this world. After a second run served from the
    // cache it must therefore still be 1.
    int scans = 0;

    World()
    {
        writeFile(worker, "worker build 1");
        writeFile(module + "/Contents/x86_64-linux/Gain.so", elfSharedObject(62));
    }
    // Worked out at each call, because a row may point "module" at another path during its setup.
    // The record names, the lock names and the reported "path" all build on this form.
    QString clean() const { return cleanModulePath(QFileInfo(module)); }
    QString quarantineFile() const
    {
        return quarantine + "/" + QString::fromLatin1(moduleRecordKey(clean())) + ".json";
    }
    // The name holds the digests of module and worker as they are at the moment of the call. It
    // matches the run's own cache file only while neither file has changed in between, so call it
    // after the setup has finished with them.
    QString cacheFile() const
    {
        const auto digest = [](const QString &path) {
            return zolv::plugins::pluginFingerprint(path, QDeadlineTimer(10000), static_cast<const std::atomic<bool> *>(nullptr),
                                                    {})
                .digest;
        };
        return cache + "/" + QString::fromLatin1(scanCacheKey(clean(), digest(module), digest(worker))) + ".json";
    }
    // A failure carrying the module's path and the present fingerprints of both files, so it
    // describes the module and worker exactly as they are on disk. Changing either file afterwards
    // makes the stamp out of date.
    QJsonObject stampedFailure(const QString &reason, const QString &error) const
    {
        const auto fingerprint = [](const QString &path) {
            return zolv::plugins::pluginFingerprint(path, QDeadlineTimer(10000), static_cast<const std::atomic<bool> *>(nullptr),
                                                    {});
        };
        return stampScanIdentity({clean(), fingerprint(module), fingerprint(worker)}, scanFailure(reason, error));
    }
    QJsonArray run(const ModuleScanFunction &scan, bool retry = false, int timeoutMs = 15000, QStringList modules = {})
    {
        ScanOptions options;
        options.retry = retry;
        options.timeoutMs = timeoutMs;
        // A default argument cannot name a non-static member, so an empty list stands for "the
        // world's own module". A run over no modules at all cannot be asked for through this
        // helper.
        if (modules.isEmpty())
            modules = {module};
        // Counts before it forwards, so a call that the test did not expect shows up in "scans"
        // whatever the wrapped function answers.
        const ModuleScanFunction counted = [this, scan](const QString &m, const QString &w, int ms,
                                                        const std::atomic<bool> *flag) {
            ++scans;
            return scan(m, w, ms, flag);
        };
        return orchestratePluginScan(modules, worker, cache, quarantine, options, &cancel, counted);
    }
};

// A missing file, or a folder at that path, reads as empty bytes, the same as an empty file.
// Callers that need to know whether the file is there ask QFileInfo.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One usable class, which is the count checkKind expects in a scanned or cached record.
QJsonObject success() { return resultWith({usableClass()}); }

using Scan = std::function<QJsonObject(World &)>;
using Setup = std::function<void(World &)>;

// One case of the table: setup changes a fresh World, scan plays the worker, and retry and
// timeoutMs go into the run. The other fields are expectations: reason, error and kind for the
// returned record, "record" for what is left at the module's place in the store.
struct Row {
    // More than a label: outcomes() compares it with "lock held elsewhere" to decide whether to
    // hold the lock, so that row cannot be renamed alone.
    const char *name;
    Setup setup;
    Scan scan; // empty: the scan function must not be called
    bool retry;
    const char *reason; // empty: ok
    QString error;
    Kind kind;
    Record record;
    // Last in the struct so that the rows, which are aggregate initialisers, can leave it out.
    // Only rows about an expiring deadline give a value.
    int timeoutMs = 15000; // the module's deadline
};

// The scan function of most rows: checks that the provisional record is on disk, then answers.
Scan answering(QJsonObject answer)
{
    // The answer is captured by value, as the returned function is stored in a Row and outlives
    // this call.
    return [answer](World &world) {
        const QJsonObject provisional =
            readJsonObjectFile(world.quarantineFile(), QDeadlineTimer(1000), nullptr);
        // A scan that never returns must leave the module disabled, so the record has to be on
        // disk before the scan function is entered. If it is not, the answer carries the reason
        // "test", which no row expects, and the comparison in outcomes() fails.
        if (provisional.value("reason") != QJsonValue("interrupted") || provisional.value("disabled") != QJsonValue(true))
            return scanFailure("test", "the provisional record was not on disk when the scan started");
        return answer;
    };
}

QJsonObject withExitCode(QJsonObject failure, int code)
{
    failure.insert("exitCode", code);
    return failure;
}

// An earlier disable record of the module, written byte by byte with extra spacing.
void priorRecord(World &world)
{
    // Indented on purpose: writeJsonRecord writes compact JSON, so a record that was parsed and
    // written again would hold the same object but other bytes. That is what separates
    // Record::priorBytes from Record::priorObject.
    QJsonObject prior = quarantineRecord(scanFailure("crash", "插件扫描进程异常退出"), world.clean());
    writeFile(world.quarantineFile(), QJsonDocument(prior).toJson(QJsonDocument::Indented));
}

// Lies in the cache folder under a name that is no key; the migration walk can tie it to the
// module only through its "path". It has no "protocol" or "disabled" field, yet the run must
// report it as a full disable record.
void legacyRecord(World &world)
{
    const QJsonObject legacy{{"ok", false}, {"path", world.clean()}, {"reason", "load"}, {"error", "旧错误"}};
    writeFile(world.cache + "/legacy.json", QJsonDocument(legacy).toJson(QJsonDocument::Compact));
}

// A failure stored in the cache by an earlier version, matching both fingerprints; without a path
// the migration walk passes it by.
void storedFailure(World &world)
{
    QJsonObject stored = world.stampedFailure("load", "旧错误");
    stored.remove("path");
    // Stored under the module's real cache name, so the run meets it at the cache lookup, a later
    // step than the migration walk that finds legacyRecord.
    writeFile(world.cacheFile(), QJsonDocument(stored).toJson(QJsonDocument::Compact));
}

// Shared by two rows with different reasons: a lock held by another owner gives "busy", a lock
// file that cannot be created gives "quarantine".
const QString kLockHeldText = QStringLiteral("插件扫描记录正被占用或无法锁定，未运行插件");
const QString kDeadlineText = QStringLiteral("插件扫描超时");
// Both timeouts have the reason "timeout"; the separate text shows that the time ran out inside a
// fingerprint and not in reading records.
const QString kFingerprintDeadlineText = QStringLiteral("插件指纹扫描超时");
// The shortest module deadline, for the rows whose deadline runs out inside a step.
constexpr int kShortestDeadlineMs = 50;

// A well-formed record of the full 16 MiB read budget that takes several times the shortest deadline
// to parse (a quarter of a second here): the deadline runs out inside the read of whichever record
// file it stands in for. (A slow cache record of the module is read first by the old records' walk.)
void writeSlowRecord(const QString &path)
{
    // The frame takes 8 bytes, six for the opening and two for the closing, and each value takes
    // two. With 16777216 bytes that gives 8388604 values; after the last comma is cut the file has
    // 16777215 bytes, one below the limit, so it is not turned away for its size.
    const qsizetype values = (kScanRecordLimit - 8) / 2;
    QByteArray bytes = "{\"a\":[" + QByteArray("0,").repeated(values);
    // JSON allows no comma before the closing bracket. Left in, the record would be unreadable
    // instead of slow, and the rows would see another outcome.
    bytes.chop(1);
    bytes += "]}";
    writeFile(path, bytes);
}

// Grows a file to 1 GiB without writing its content (a hole reads as zeros): hashing it takes far
// longer than the shortest deadline, and the fingerprint stops at its first check past it.
void growSparse(const QString &path)
{
    // ReadWrite keeps the present content, where WriteOnly alone would empty the file. The
    // module's ELF header therefore stays in front of the hole, and the architecture check still
    // passes before the fingerprint starts.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.resize(qint64(1) << 30));
}

// Built again for the data function and for every row that runs. The index passed between them is
// a position in this list, so the order must not depend on anything that changes between calls.
QList<Row> rows()
{
    // A real function that does nothing: outcomes() calls setup without testing it, and calling an
    // empty std::function throws. A fresh World is already a module that can be scanned.
    const Setup none = [](World &) {};
    // For a failed scan the presence of "protocol" decides between refusal and disabling. "busy"
    // without it means nothing ran, so the provisional record is undone; "busy" with protocol 1 is
    // the worker's own answer and disables the module. "crash" and "cleanup" disable without it,
    // because there the plugin may have run.
    return {
        {"scanned", none, answering(success()), false, "", "", Kind::scanned, Record::absent},
        {"crash is disabled", none, answering(withExitCode(scanFailure("crash", "插件扫描进程异常退出"), 139)), false, "crash",
         "插件扫描进程异常退出", Kind::disabled, Record::present},
        {"worker failure passed on", none,
         answering(QJsonObject{{"protocol", 1}, {"ok", false}, {"reason", "load"}, {"error", "无法加载"}}), false, "load",
         "无法加载", Kind::disabled, Record::present},
        {"empty result", none, answering({}), false, "protocol", "插件扫描结果无效", Kind::disabled, Record::present},
        {"blank reason", none, answering(scanFailure(" ", "x")), false, "protocol", "插件扫描结果无效", Kind::disabled,
         Record::present},
        {"cleanup", none, answering(scanFailure("cleanup", "插件扫描进程退出未确认，结果未采用")), false, "cleanup",
         "插件扫描进程退出未确认，结果未采用", Kind::disabled, Record::present},
        {"busy undone", none, answering(scanFailure("busy", "插件扫描进程仍在准备或退出，请稍后重试")), false, "busy",
         "插件扫描进程仍在准备或退出，请稍后重试", Kind::refusal, Record::absent},
        {"architecture undone", none, answering(scanFailure("architecture", "arch")), false, "architecture", "arch",
         Kind::refusal, Record::absent},
        {"unsupported-platform undone", none, answering(scanFailure("unsupported-platform", "plat")), false,
         "unsupported-platform", "plat", Kind::refusal, Record::absent},
        {"busy with protocol is a failure", none,
         answering(QJsonObject{{"protocol", 1}, {"ok", false}, {"reason", "busy"}, {"error", "w"}}), false, "busy", "w",
         Kind::disabled, Record::present},
        {"busy in a rescan writes the earlier bytes back", priorRecord,
         answering(scanFailure("busy", "插件扫描进程仍在准备或退出，请稍后重试")), true, "busy",
         "插件扫描进程仍在准备或退出，请稍后重试", Kind::refusal, Record::priorBytes},
        {"architecture in a rescan writes the earlier bytes back", priorRecord, answering(scanFailure("architecture", "a")),
         true, "architecture", "a", Kind::refusal, Record::priorBytes},
        {"cancel in a rescan restores the record", priorRecord,
         [](World &world) {
             // The scan still answers with success, so the row shows that a cancel wins over a
             // finished result. The earlier record must be back as the same object; its spacing
             // may differ, unlike after a refusal such as "busy".
             world.cancel.store(true);
             return success();
         },
         true, "cancelled", "插件扫描已取消", Kind::refusal, Record::priorObject},
        {"cancel in a first scan leaves no record", none,
         [](World &world) {
             // The same cancel without an earlier record: the provisional record has to go, or the
             // module would be disabled by a scan the user merely stopped.
             world.cancel.store(true);
             return success();
         },
         false, "cancelled", "插件扫描已取消", Kind::refusal, Record::absent},
        {"cancelled by the scan function", none, answering(scanFailure("cancelled", "插件扫描已取消")), false, "cancelled",
         "插件扫描已取消", Kind::refusal, Record::absent},
        {"result after the deadline", none,
         [](World &world) {
             QTest::qWait(0);
             // 60 ms is longer than the row's 50 ms deadline, so the success below comes too late.
             // It must be discarded and the module disabled.
             QDeadlineTimer deadline(60);
             while (!deadline.hasExpired())
                 QThread::msleep(5);
             (void)world;
             return success();
         },
         false, "timeout", "插件扫描超时，结果未采用", Kind::disabled, Record::present, kShortestDeadlineMs},
        {"disabled module reported from its record", priorRecord, {}, false, "crash", "插件扫描进程异常退出", Kind::disabled,
         Record::priorBytes},
        {"unreadable disable record", [](World &world) { writeFile(world.quarantineFile(), "{broken"); }, {}, false,
         "quarantine", "插件禁用记录不可读，请明确重新扫描", Kind::disabled, Record::present},
        {"disable record of another spelling",
         [](World &world) {
             // The record key ignores case, so this file sits exactly where the module's record
             // belongs, while the "path" inside names another spelling. Such a record is not taken
             // as the module's own, but it still keeps the plugin from running.
             writeFile(world.quarantineFile(),
                       QJsonDocument(quarantineRecord(scanFailure("crash", "c"), world.clean().toUpper())).toJson());
         },
         {}, false, "quarantine", "插件禁用记录不可读，请明确重新扫描", Kind::disabled, Record::present},
        {"rescan of a record that cannot be kept", [](World &world) { QDir().mkpath(world.quarantineFile()); }, {}, true,
         "quarantine", "原插件禁用记录无法完整保留，未运行插件", Kind::disabled, Record::present},
        {"interrupted scan reported", [](World &world) {
             // What a run leaves when it ends between writing the provisional record and replacing
             // it. A normal run must report it and not scan again; that takes an explicit retry.
             writeFile(world.quarantineFile(),
                       QJsonDocument(quarantineRecord(world.stampedFailure("interrupted", kInterruptedText), world.clean()))
                           .toJson(QJsonDocument::Compact));
         },
         {}, false, "interrupted", kInterruptedText, Kind::disabled, Record::present},
        {"lock held elsewhere", none, {}, false, "busy", kLockHeldText, Kind::refusal, Record::absent},
        {"lock refused by its place",
         [](World &world) {
             // The lock folder leads into procfs, where no file can be created (a lock failure
             // other than another owner, as on a read-only or full file system).
             QDir().mkpath(world.dir.path() + "/data");
             // The folder "data" is made first because a link cannot be created in a folder that
             // does not exist. The store beside it stays usable, so the refusal comes from the
             // lock alone.
             QVERIFY(QFile::link("/proc", scanLockDirectory(world.quarantine)));
         },
         {}, false, "quarantine", kLockHeldText, Kind::refusal, Record::absent},
        {"deadline spent reading the disable record",
         [](World &world) { writeSlowRecord(world.quarantineFile()); }, {}, false, "timeout", kDeadlineText,
         Kind::refusal, Record::priorBytes, kShortestDeadlineMs},
        {"deadline spent in the old records' walk",
         [](World &world) { writeSlowRecord(world.cache + "/slow.json"); }, {}, false, "timeout", kDeadlineText,
         Kind::refusal, Record::absent, kShortestDeadlineMs},
        {"worker fingerprint past the deadline", [](World &world) { growSparse(world.worker); }, {}, false, "timeout",
         kFingerprintDeadlineText, Kind::refusal, Record::absent, kShortestDeadlineMs},
        {"module fingerprint past the deadline",
         [](World &world) { growSparse(world.module + "/Contents/x86_64-linux/Gain.so"); }, {}, false, "timeout",
         kFingerprintDeadlineText, Kind::refusal, Record::absent, kShortestDeadlineMs},
        {"no lock directory",
         [](World &world) {
             // A file here prevents any folder below "data", including the one for the locks, so
             // the run stops before it has a lock to try.
             writeFile(world.dir.path() + "/data", "a file where the folder should be");
         },
         {}, false, "quarantine", "无法建立插件扫描记录锁，未运行插件", Kind::refusal, Record::absent},
        {"old failure record migrated", legacyRecord, {}, false, "load", "旧错误", Kind::disabled, Record::present},
        {"too many old cache files",
         [](World &world) {
             QDir().mkpath(world.cache);
             // 4097 is one more than the walk accepts; legacyRemovalNeedsTheWholeDirectory shows
             // 4096 passing. The files are empty, so it is their number and not their size that
             // stops the run.
             for (int i = 0; i < 4097; ++i) {
                 QFile file(world.cache + QStringLiteral("/%1.json").arg(i));
                 file.open(QIODevice::WriteOnly);
             }
         },
         {}, false, "cache-migration-limit", "旧插件扫描缓存过多，禁用记录迁移未完成，未运行插件", Kind::refusal, Record::absent},
        {"too large old cache",
         [](World &world) {
             QDir().mkpath(world.cache);
             QFile file(world.cache + "/huge.json");
             file.open(QIODevice::WriteOnly);
             // A single file one byte over the budget, so here the size stops the walk and not the
             // count. The resize sets the length without writing the content.
             file.resize(kRecordWalkBytes + 1);
         },
         {}, false, "cache-migration-limit", "旧插件扫描缓存过大，禁用记录迁移未完成，未运行插件", Kind::refusal, Record::absent},
        {"migration cannot write",
         [](World &world) {
             // The old record is what makes the migration need to write. Without it the blocked
             // store would be noticed only at the provisional record, which is the row "no
             // provisional record" with its own error text.
             legacyRecord(world);
             QDir().rmdir(world.quarantine);
             writeFile(world.quarantine, "a file where the folder should be");
         },
         {}, false, "quarantine", "无法迁移插件禁用记录，未运行插件", Kind::refusal, Record::absent},
        {"missing module", [](World &world) { QDir(world.module).removeRecursively(); }, {}, false, "path",
         "VST3 文件或目录不存在", Kind::refusal, Record::absent},
        {"not a vst3",
         [](World &world) {
             QDir(world.module).removeRecursively();
             // world.module is changed, so clean() and quarantineFile() follow the new path. The
             // content is a valid library for this architecture, which leaves the name as the
             // cause of the refusal.
             world.module = world.dir.path() + "/vst3/Gain.so";
             writeFile(world.module, elfSharedObject(62));
         },
         {}, false, "unsupported-format",
         "当前只支持 VST3 音频效果器，请选择厂商提供的 .vst3 文件或插件包；VST2 插件（.so 或 .dll）不能作为 VST3 使用",
         Kind::refusal, Record::absent},
        {"missing worker", [](World &world) { QFile::remove(world.worker); }, {}, false, "worker", "插件工作进程不存在",
         Kind::refusal, Record::absent},
        {"empty bundle",
         [](World &world) {
             // The bundle folder is put back without content: it exists, so the path check passes
             // and the fingerprint is the step that fails.
             QDir(world.module).removeRecursively();
             QDir().mkpath(world.module);
         },
         {}, false, "fingerprint", "插件目录为空", Kind::refusal, Record::absent},
        {"no cache directory", [](World &world) { writeFile(world.dir.path() + "/cache", "a file"); }, {}, false, "cache",
         "无法创建插件扫描缓存", Kind::refusal, Record::absent},
        {"no provisional record",
         [](World &world) { writeFile(world.quarantine, "a file where the folder should be"); }, {}, false, "quarantine",
         "无法保存插件禁用记录，未运行插件", Kind::refusal, Record::absent},
        {"stored failure in the cache becomes a disable record",
         [](World &world) {
             storedFailure(world);
         },
         {}, false, "load", "旧错误", Kind::disabled, Record::present},
        {"stored failure cannot be quarantined",
         [](World &world) {
             // The stored failure has no "path", so the walk finds nothing to migrate and the
             // blocked store is first needed when the cached failure is turned into a disable
             // record.
             storedFailure(world);
             writeFile(world.quarantine, "a file where the folder should be");
         },
         {}, false, "quarantine", "无法保存插件禁用记录", Kind::refusal, Record::absent},
        {"architecture before any lock",
         [](World &world) {
             // With 183 in place of the 62 used elsewhere, the module is reported as arm64. The
             // refusal leaves no record and the scan function is not called.
             writeFile(world.module + "/Contents/x86_64-linux/Gain.so", elfSharedObject(183));
         },
         {}, false, "architecture",
         "此 Linux VST3 插件为 arm64，当前 Zolv 为 x64。请安装匹配架构的 VST3，或使用匹配的 Zolv 版本；当前未提供跨架构插件桥接。",
         Kind::refusal, Record::absent},
    };
}

// A failed QCOMPARE returns from this function alone; the test is marked as failed but its caller
// goes on. The path is checked for every kind, so a refusal too must name its module in the clean
// form.
void checkKind(const QJsonObject &record, Kind kind, const QString &clean)
{
    QCOMPARE(record.value("path").toString(), clean);
    switch (kind) {
    case Kind::refusal:
        QCOMPARE(record.value("ok"), QJsonValue(false));
        // Absence is the rule here, not a false value: a refusal that carried either key could be
        // taken for a verdict on the plugin.
        QVERIFY(!record.contains("disabled") && !record.contains("protocol"));
        break;
    case Kind::disabled:
        QCOMPARE(record.value("ok"), QJsonValue(false));
        QCOMPARE(record.value("disabled"), QJsonValue(true));
        QCOMPARE(record.value("quarantined"), QJsonValue(true));
        // Stays false even when the outcome was read from a disable record on disk; "cached"
        // speaks of scan results.
        QCOMPARE(record.value("cached"), QJsonValue(false));
        QCOMPARE(record.value("protocol"), QJsonValue(1));
        QVERIFY(!record.contains("classes"));
        break;
    case Kind::scanned:
    case Kind::cached:
        QCOMPARE(record.value("ok"), QJsonValue(true));
        QCOMPARE(record.value("cached"), QJsonValue(kind == Kind::cached));
        QCOMPARE(record.value("classes").toArray().size(), 1);
        // 64 characters is the length of a SHA-256 digest in hex. Only the length is tested; that
        // the digests fit the files is shown by the cache lookup in outcomes().
        QCOMPARE(record.value("fingerprint").toString().size(), 64);
        QCOMPARE(record.value("workerHash").toString().size(), 64);
        break;
    }
}

// Qt Test runs the private slots as tests and pairs each one with the slot of the same name ending
// in _data. Every test builds its own World or temporary folder, so none depends on what another
// left.
class TestScanOrchestration : public QObject
{
    Q_OBJECT

private slots:
    void outcomes_data()
    {
        QTest::addColumn<int>("index");
        const QList<Row> table = rows();
        for (int i = 0; i < table.size(); ++i)
            QTest::newRow(table[i].name) << i;
    }
    void outcomes()
    {
        QFETCH(int, index);
        // A copy, not a reference: rows() returns a temporary list, and its elements are gone at
        // the end of this statement.
        const Row row = rows().at(index);
        World world;
        row.setup(world);
        // Declared in the test and not in the row's setup, because the lock must be held for the
        // whole run and a QLockFile releases it when destroyed.
        std::unique_ptr<QLockFile> heldLock;
        if (QByteArray(row.name) == "lock held elsewhere") {
            // Another owner of the module lock (QLockFile counts a live owner as held, this process too).
            heldLock = std::make_unique<QLockFile>(moduleLockPath(world.quarantine, moduleRecordKey(world.clean())));
            QVERIFY(heldLock->tryLock(0));
        }
        // Read after the setup and before the run, so it is what the module's record held when the
        // run began. Rows with Record::priorBytes compare against it.
        const QByteArray priorBytes = readBytes(world.quarantineFile());
        const QJsonArray results = world.run(
            [&](const QString &module, const QString &, int, const std::atomic<bool> *) {
                // The scan function must receive the clean path. For a row without a scan the call
                // itself is the error; the reason "test" and the count below both reveal it.
                if (module != world.clean() || !row.scan)
                    return scanFailure("test", "unexpected scan");
                return row.scan(world);
            },
            row.retry, row.timeoutMs);
        QCOMPARE(results.size(), 1);
        const QJsonObject record = results.first().toObject();
        QCOMPARE(world.scans, row.scan ? 1 : 0);
        QCOMPARE(record.value("reason").toString(), QString::fromUtf8(row.reason));
        QCOMPARE(record.value("error").toString(), row.error);
        checkKind(record, row.kind, world.clean());
        // Two rows end in "crash". The one served from an earlier record has no exit code, so only
        // the row that scanned is checked.
        if (QByteArray(row.reason) == "crash" && row.scan)
            QCOMPARE(record.value("exitCode"), QJsonValue(139));
        const QString q = world.quarantineFile();
        switch (row.record) {
        case Record::absent:
            // Asks for a file, so a folder at the record's path also counts as absent.
            QVERIFY(!QFileInfo(q).isFile());
            break;
        case Record::present: {
            const QJsonObject stored = readJsonObjectFile(q, QDeadlineTimer(1000), nullptr);
            if (QByteArray(row.reason) != "quarantine" || QFileInfo(q).isFile())
                QVERIFY(QFileInfo::exists(q));
            // After a scan that disables the module, the object on disk must equal the returned
            // one field for field, so that a later run can report the same outcome from the record
            // alone.
            if (row.kind == Kind::disabled && row.scan) {
                QJsonObject expected = record;
                QCOMPARE(stored, expected);
            }
            break;
        }
        case Record::priorBytes:
            QCOMPARE(readBytes(q), priorBytes);
            break;
        case Record::priorObject:
            // Compared as parsed documents, so spacing does not matter, only the content.
            QCOMPARE(QJsonDocument::fromJson(readBytes(q)), QJsonDocument::fromJson(priorBytes));
            break;
        }
        if (row.kind == Kind::scanned) {
            // Neither file has changed since the run, so the name worked out here is the one the
            // run used for its result.
            QVERIFY(QFileInfo(world.cacheFile()).isFile());
            // The next normal run serves the cache and starts nothing.
            const QJsonArray again = world.run([](const QString &, const QString &, int, const std::atomic<bool> *) {
                return scanFailure("test", "unexpected scan");
            });
            QCOMPARE(world.scans, 1);
            checkKind(again.first().toObject(), Kind::cached, world.clean());
        }
    }

    // Record writes that fail after the scan started: the module's outcome holds, the failure is
    // reported beside it. A folder in place of the disable record stands for a store that refuses.
    void recordFailuresAfterTheScan_data()
    {
        // "answer" selects a branch of the scan function below and is not the expected reason. An
        // empty recordError means that no "quarantineError" may be reported.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("retry");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("recordError");
        QTest::addColumn<bool>("disabled");
        QTest::newRow("busy, not undone") << "busy" << false << "quarantine"
                                          << QStringLiteral("扫描未执行，但禁用记录回滚失败，请明确重新扫描") << "" << true;
        QTest::newRow("success, record not lifted")
            << "ok" << false << "quarantine" << QStringLiteral("无法清除插件禁用记录，请明确重新扫描")
            << QStringLiteral("扫描失败详情保存失败，保留禁用记录") << true;
        QTest::newRow("cleanup, record not kept") << "cleanup" << false << "cleanup"
                                                  << QStringLiteral("插件扫描进程退出未确认，结果未采用")
                                                  << QStringLiteral("扫描退出未确认，保留禁用记录") << true;
        // The cancelled outcome stays a refusal although a record is left behind; the leftover is
        // told only through "quarantineError". In the rows around it the module itself comes back
        // disabled.
        QTest::newRow("cancel, record not removed") << "cancel" << false << "cancelled" << QStringLiteral("插件扫描已取消")
                                                    << QStringLiteral("取消后禁用记录保留，请明确重新扫描") << false;
        QTest::newRow("rescan, old records not all removed")
            << "ok-with-old-records" << true << "quarantine" << QStringLiteral("旧插件禁用记录清理未完成，请明确重新扫描") << ""
            << true;
    }
    void recordFailuresAfterTheScan()
    {
        QFETCH(QString, answer);
        QFETCH(bool, retry);
        QFETCH(QString, reason);
        QFETCH(QString, error);
        QFETCH(QString, recordError);
        QFETCH(bool, disabled);
        World world;
        const QJsonArray results = world.run(
            [&](const QString &, const QString &, int, const std::atomic<bool> *) {
                if (answer == "ok-with-old-records") {
                    // Written during the scan on purpose. If the 4097 files were there before the
                    // run, the migration walk would refuse with "cache-migration-limit" and the
                    // scan would never start. The cache folder already exists at this point, as
                    // the run creates it before scanning.
                    for (int i = 0; i < 4097; ++i) {
                        QFile file(world.cache + QStringLiteral("/late%1.json").arg(i));
                        file.open(QIODevice::WriteOnly);
                    }
                    return success();
                }
                // The provisional record is removed first, because no folder can be made where a
                // file stands. The inner "blocker" keeps the folder from being empty, so neither a
                // plain removal nor a rename over it can succeed.
                QFile::remove(world.quarantineFile());
                QDir().mkpath(world.quarantineFile() + "/blocker");
                if (answer == "cancel")
                    world.cancel.store(true);
                // The text "b" must not reach the result: the failed rollback replaces both reason
                // and error, since the module now stays disabled.
                if (answer == "busy")
                    return scanFailure("busy", "b");
                if (answer == "cleanup")
                    return scanFailure("cleanup", QStringLiteral("插件扫描进程退出未确认，结果未采用"));
                return success();
            },
            retry);
        QCOMPARE(results.size(), 1);
        const QJsonObject record = results.first().toObject();
        QCOMPARE(record.value("reason").toString(), reason);
        QCOMPARE(record.value("error").toString(), error);
        QCOMPARE(record.value("quarantineError").toString(), recordError);
        QCOMPARE(record.value("disabled").toBool(), disabled);
        // Only this row leaves a readable file; in the others the path is the blocking folder.
        if (answer == "ok-with-old-records")
            QCOMPARE(readJsonObjectFile(world.quarantineFile(), QDeadlineTimer(1000), nullptr), record);
    }

    void cancelledRescanOfAnUnreadableRecord()
    {
        World world;
        // Not valid JSON, so there is no earlier object to restore after the cancel. The retry
        // gets past it, where a normal run would stop at the unreadable record.
        writeFile(world.quarantineFile(), "{broken");
        const QJsonArray results = world.run(
            [&](const QString &, const QString &, int, const std::atomic<bool> *) {
                world.cancel.store(true);
                return success();
            },
            true);
        QCOMPARE(results.first().toObject().value("reason").toString(), QStringLiteral("cancelled"));
        // The broken text has been replaced by a readable record that still disables the module.
        // Removing it instead would have lifted a disable whose cause is unknown.
        const QJsonObject kept = readJsonObjectFile(world.quarantineFile(), QDeadlineTimer(1000), nullptr);
        QCOMPARE(kept.value("error").toString(), QStringLiteral("原插件禁用记录不可读，请明确重新扫描"));
        QCOMPARE(kept.value("disabled"), QJsonValue(true));
    }

    void interruptionNamesCancelFirst()
    {
        const std::atomic<bool> set{true};
        const std::atomic<bool> clear{false};
        // A timer of 0 has already expired, so both causes hold at once and the cancel must be the
        // one named. With the flag clear the same timer gives "timeout"; with time left and no
        // flag the empty object means that work may go on.
        QCOMPARE(scanInterruption(QDeadlineTimer(0), &set), scanFailure("cancelled", QStringLiteral("插件扫描已取消")));
        QCOMPARE(scanInterruption(QDeadlineTimer(0), &clear), scanFailure("timeout", QStringLiteral("插件扫描超时")));
        QCOMPARE(scanInterruption(QDeadlineTimer(10000), nullptr), QJsonObject());
    }

    void replacedWorkerChangesEveryLaterModule()
    {
        World world;
        QStringList modules{world.module};
        for (int i = 0; i < 3; ++i) {
            const QString other = world.dir.path() + QStringLiteral("/vst3/Other%1.vst3").arg(i);
            writeFile(other + QStringLiteral("/Contents/x86_64-linux/Other%1.so").arg(i), elfSharedObject(62));
            modules << other;
        }
        const QJsonArray results = world.run(
            [&](const QString &, const QString &, int, const std::atomic<bool> *) {
                // Other content and another length, 22 bytes against 14, so the worker differs
                // from the one the run began with.
                writeFile(world.worker, "worker build 2, longer");
                return success();
            },
            false, 15000, modules);
        QCOMPARE(results.size(), 4);
        // The replacement happens while the first module is being scanned, yet its result stands.
        // The three later modules are each reported as "worker-changed" without a scan, which is
        // why the count ends at 1.
        QCOMPARE(results[0].toObject().value("ok"), QJsonValue(true));
        for (int i = 1; i < 4; ++i) {
            QCOMPARE(results[i].toObject().value("reason").toString(), QStringLiteral("worker-changed"));
            QCOMPARE(results[i].toObject().value("error").toString(), QStringLiteral("插件工作进程在扫描中发生变化，请重新扫描"));
        }
        QCOMPARE(world.scans, 1);
    }

    void cancelStopsTheRun()
    {
        World world;
        const QString other = world.dir.path() + "/vst3/Other.vst3";
        writeFile(other + "/Contents/x86_64-linux/Other.so", elfSharedObject(62));
        const QJsonArray results = world.run(
            [&](const QString &, const QString &, int, const std::atomic<bool> *) {
                world.cancel.store(true);
                return success();
            },
            false, 15000, {world.module, other});
        // The module being scanned is reported as cancelled and the one after it gets no entry at
        // all, unlike a replaced worker, where every remaining module is listed.
        QCOMPARE(results.size(), 1);
        QCOMPARE(results[0].toObject().value("reason").toString(), QStringLiteral("cancelled"));
        QVERIFY(!QFileInfo::exists(world.quarantineFile()));
        // The flag is still set, so this run returns an empty array before its first module and
        // the count stays at 1.
        QVERIFY(world.run([](const QString &, const QString &, int, const std::atomic<bool> *) { return success(); }).isEmpty());
        QCOMPARE(world.scans, 1);
    }

    void retryLiftsTheRecordAndRemovesOldFailures()
    {
        World world;
        priorRecord(world);
        legacyRecord(world);
        const QJsonArray results = world.run(
            [](const QString &, const QString &, int, const std::atomic<bool> *) { return success(); }, true);
        checkKind(results.first().toObject(), Kind::scanned, world.clean());
        QVERIFY(!QFileInfo::exists(world.quarantineFile()));
        // The old failure has to go with the record. If it stayed, the next normal run would
        // migrate it and disable the module again.
        QVERIFY(!QFileInfo::exists(world.cache + "/legacy.json"));
        QVERIFY(QFileInfo(world.cacheFile()).isFile());
    }

    void twoSpellingsShareRecordAndLockButNotCache()
    {
        QTemporaryDir dir;
        // Neither file exists, so the test is about the names alone and does not depend on how the
        // file system treats case.
        const QString lower = cleanModulePath(QFileInfo(dir.path() + "/missing/gain.vst3"));
        const QString upper = cleanModulePath(QFileInfo(dir.path() + "/missing/GAIN.vst3"));
        QVERIFY(lower != upper);
        QCOMPARE(moduleRecordKey(lower), moduleRecordKey(upper));
        QCOMPARE(moduleLockPath(dir.path() + "/q", moduleRecordKey(lower)), moduleLockPath(dir.path() + "/q", moduleRecordKey(upper)));
        // The cache key keeps the spelling, while record and lock ignore it: two spellings block
        // each other and share a disable record, but do not serve each other's results.
        QVERIFY(scanCacheKey(lower, "m", "w") != scanCacheKey(upper, "m", "w"));
        // The expected value goes through canonicalFilePath because the temporary folder may
        // itself be reached over a link. "q" need not exist; the locks lie beside the store in a
        // folder with the suffix ".locks", not inside it.
        QCOMPARE(moduleLockPath(dir.path() + "/q", "k"), QFileInfo(dir.path()).canonicalFilePath() + "/q.locks/k.lock");
        QCOMPARE(cleanModulePath(QFileInfo(dir.path() + "/a/../b//c.vst3")), QFileInfo(dir.path()).canonicalFilePath() + "/b/c.vst3");
        // Computed apart from the code: SHA-256 of "/x/gain.vst3".
        QCOMPARE(moduleRecordKey("/x/GAIN.vst3"), QCryptographicHash::hash("/x/gain.vst3", QCryptographicHash::Sha256).toHex());
    }

    void recordWritesAreBoundedAndAtomic()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/r.json";
        QVERIFY(writeJsonRecord(path, QJsonObject{{"a", 1}}));
        QCOMPARE(readBytes(path), QByteArray("{\"a\":1}"));
        // The string alone fills the limit and the JSON around it adds 8 bytes, so the write must
        // be refused. The next comparison shows that the earlier file is still whole.
        QVERIFY(!writeJsonRecord(path, QJsonObject{{"a", QString(int(kScanRecordLimit), 'x')}}));
        QCOMPARE(readBytes(path), QByteArray("{\"a\":1}"));
        // Raw bytes keep their spacing, which is what lets a refused rescan put the earlier record
        // back unchanged.
        QVERIFY(writeRawRecord(path, "{ \"b\" : 2 }"));
        QCOMPARE(readBytes(path), QByteArray("{ \"b\" : 2 }"));
    }

    void pruningKeepsTheNewest()
    {
        QTemporaryDir dir;
        const QString cache = dir.path() + "/cache";
        const QString quarantine = dir.path() + "/quarantine";
        const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-1);
        // Each file is one second newer than the one before, so the order by age is the order of
        // the numbers and does not depend on how fast the files are written.
        for (int i = 0; i < 300; ++i) {
            const QString path = cache + QStringLiteral("/ok%1.json").arg(i, 3, 10, QChar('0'));
            writeFile(path, "{\"ok\":true}");
            QFile file(path);
            file.open(QIODevice::ReadWrite);
            QVERIFY(file.setFileTime(base.addSecs(i), QFileDevice::FileModificationTime));
        }
        // Old failure records beyond the newest 256: one moves into the quarantine store, one whose
        // module already has a disable record is only deleted, a relative one stays.
        const auto old = [&](const QString &name, const QString &modulePath, int age) {
            const QString path = cache + "/" + name;
            writeFile(path, QJsonDocument(QJsonObject{{"ok", false}, {"path", modulePath}, {"reason", "load"}, {"error", "e"}})
                                .toJson(QJsonDocument::Compact));
            QFile file(path);
            file.open(QIODevice::ReadWrite);
            file.setFileTime(base.addSecs(-age), QFileDevice::FileModificationTime);
        };
        const QString moved = dir.path() + "/vst3/Moved.vst3";
        const QString kept = dir.path() + "/vst3/Kept.vst3";
        // The ages are subtracted from the base, so these three are older than all 300 results and
        // fall outside the newest 256.
        old("moved.json", moved, 10);
        old("kept.json", kept, 11);
        old("relative.json", "vst3/Relative.vst3", 12);
        const QString keptRecord = quarantine + "/" + QString::fromLatin1(moduleRecordKey(cleanModulePath(QFileInfo(kept)))) + ".json";
        // Content that no migration would write, so the last check can tell an untouched record
        // from a rewritten one.
        writeFile(keptRecord, "{\"earlier\":true}");
        pruneScanCache(cache, quarantine, 256, QDeadlineTimer(30000), nullptr);
        QStringList left = QDir(cache).entryList({"*.json"}, QDir::Files, QDir::Name);
        // Of 303 files the newest 256 are kept, ok044 to ok299, as 300 - 256 = 44. The moved and
        // the kept failure are deleted, and the relative one stays beyond the limit because its
        // path names no definite module: 257 in all.
        QCOMPARE(left.size(), 257);
        QVERIFY(left.contains("relative.json"));
        QVERIFY(!left.contains("ok000.json") && !left.contains("ok043.json") && left.contains("ok044.json"));
        const QJsonObject movedRecord = readJsonObjectFile(
            quarantine + "/" + QString::fromLatin1(moduleRecordKey(cleanModulePath(QFileInfo(moved)))) + ".json",
            QDeadlineTimer(1000), nullptr);
        QCOMPARE(movedRecord.value("disabled"), QJsonValue(true));
        QCOMPARE(movedRecord.value("reason"), QJsonValue("load"));
        QCOMPARE(readBytes(keptRecord), QByteArray("{\"earlier\":true}"));
    }

    void legacyRemovalNeedsTheWholeDirectory()
    {
        QTemporaryDir dir;
        const QString module = dir.path() + "/vst3/Gain.vst3";
        for (int i = 0; i < 4097; ++i) {
            QFile file(dir.path() + QStringLiteral("/cache/%1.json").arg(i));
            QDir().mkpath(dir.path() + "/cache");
            file.open(QIODevice::WriteOnly);
        }
        // None of the files is a failure of the module, yet the answer is false: with 4097 files
        // the walk cannot vouch for the whole folder. Removing one brings it to 4096, and the same
        // call succeeds.
        QVERIFY(!removeLegacyFailureRecords(dir.path() + "/cache", module, QDeadlineTimer(30000), nullptr));
        QFile::remove(dir.path() + "/cache/0.json");
        QVERIFY(removeLegacyFailureRecords(dir.path() + "/cache", module, QDeadlineTimer(30000), nullptr));
    }
};

} // namespace test_scan_orchestration

// Provides a main with a QCoreApplication and no GUI, so the tests need no display.
QTEST_GUILESS_MAIN(test_scan_orchestration::TestScanOrchestration)
#include "test_scan_orchestration.moc"
