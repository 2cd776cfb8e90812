/*
 * Drives the plug-in state store from end to end on a real directory tree: storing turns a payload
 * into a JSON value, restoring turns the value back. Up to 524,288 bytes the value is the payload
 * text itself; above that it is a reference record, and the bytes go to a file named after the
 * identity hash. init() picks a root path for each test, and m_options carries it into the calls.
 * The last tests go below that interface to the handles class and to the two slots for large
 * states. Locks and slots end with the objects that own them, so scopes and resets matter here.
 */
#include "plugins/state/plugin_state_reference.h"
#include "plugins/state/plugin_state_store.h"
#include "plugins/state/plugin_state_store_handles.h"

#include "state_payloads.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace test_plugin_state_store {

using namespace zolv::plugins;
using zolv::tests::statePayload;

namespace {

// Lower case on purpose of the comparisons below: records and hashes hold the upper-case form.
const QString kClassId = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kOtherClassId = QStringLiteral("FEDCBA9876543210FEDCBA9876543210");
// Each message stands for one group of causes, so comparing the whole text also tells which check
// refused.
const QString kFull = QStringLiteral("插件状态存储容量已达上限，保留已有数据");
const QString kUnknownEntry = QStringLiteral("插件状态存储存在未知条目或文件数量超限，已拒绝操作");
const QString kUnsafeEntry = QStringLiteral("插件状态存储中存在不安全条目，已拒绝操作");
const QString kUnsafeFile = QStringLiteral("插件状态文件句柄的重解析点、类型或硬链接不安全，已拒绝访问");
// Covers a link or a directory in the file's place as well as a file that is gone.
const QString kMissingFile = QStringLiteral("插件状态文件缺失或无法安全打开，未恢复默认状态");
const QString kNotOwnerOnly = QStringLiteral("插件状态存储必须由当前用户拥有且仅供本人访问");
const QString kWrongLength = QStringLiteral("插件状态文件长度与记录不一致，已拒绝恢复");
const QString kCorrupted = QStringLiteral("插件状态身份摘要不匹配，文件已损坏，已拒绝恢复");
const QString kCancelled = QStringLiteral("插件状态操作已取消，保留上次成功状态");
const QString kBusy = QStringLiteral("插件状态存储繁忙，等待锁超时，请稍后重试");
const QString kSlotTimeOut = QStringLiteral("大型插件状态等待内存额度超时，请稍后重试");
// One byte more than the largest inline state, so this is the smallest payload that goes to a
// file.
constexpr qsizetype kFirstReferenceSize = 524289;
// Has to differ from the user that runs the tests. Giving a file away with chown() takes
// privilege, so the rows that use this id fail without it.
constexpr uid_t kForeignUser = 54321;

QString openFailure(int code)
{
    return QStringLiteral("Handle-relative file open failed (errno %1)").arg(code);
}

// The fields of the C struct, read with lstat(), so a link is described itself and not its target.
// The base is zeroed first, and valid tells whether the call succeeded.
struct Stat : stat
{
    explicit Stat(const QString &path) : stat{}
    {
        valid = ::lstat(QFile::encodeName(path).constData(), this) == 0;
    }
    bool valid = false;
};

// The identity hash worked out from its definition, apart from the library's code.
QString expectedName(const QByteArray &payload, const QString &classId)
{
    // 16 is the length of the text without its closing NUL. The separators are added as single
    // characters because appending a C string stops at its first NUL.
    QByteArray message("Zolv.PluginState", 16);
    message += '\0';
    message += "v1";
    message += '\0';
    message += "vst3-opaque-state";
    message += '\0';
    // Upper case makes both spellings of one class id give one name. The payload comes last and
    // needs no mark for its end.
    message += classId.toUpper().toLatin1() + '\0' + payload;
    return QString::fromLatin1(QCryptographicHash::hash(message, QCryptographicHash::Sha256).toHex());
}

// Sets the mode after writing, because the umask cuts the mode of a new file: under 022 a
// group-writable 0620 could not be had by creation alone. Gives false as soon as one step fails.
bool writeFile(const QString &path, const QByteArray &bytes, QFileDevice::Permissions permissions =
                                                               QFileDevice::ReadOwner | QFileDevice::WriteOwner)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.setPermissions(permissions);
}

} // namespace

// The slots share no files: each one, and each data row, starts from a root path that does not
// exist yet. Tests that need a filled store either call store() or plant the files by hand.
class TestPluginStateStore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void roundTripThroughTheStore();
    void inlineBoundary();
    void sameStateReusesItsFile();
    void limits_data();
    void limits();
    void strayEntries_data();
    void strayEntries();
    void stateFileRefusals_data();
    void stateFileRefusals();
    void symbolicLinkOnTheWay_data();
    void symbolicLinkOnTheWay();
    void rootMustBeOwnerOnly_data();
    void rootMustBeOwnerOnly();
    void rootPathRules_data();
    void rootPathRules();
    void referenceRefusals();
    void cancellationAtEveryPoll();
    void namedTemporaryCommitNeverReplaces();
    void lockExcludesOtherThreads();
    void largeStateSlots();
    void heldSlotIsPassedDown();

private:
    QString stateFilePath(const QString &name) const { return m_root + QLatin1Char('/') + name; }
    QStringList rootEntries() const;
    // Stores payload under kClassId and returns the reference record.
    QJsonObject store(const QByteArray &payload);

    // Deletes its whole tree when init() assigns the next one.
    std::unique_ptr<QTemporaryDir> m_directory;
    QString m_base;
    // Four levels below m_base, none of which exists after init().
    QString m_root;
    // A test that needs other settings changes a copy, as lockExcludesOtherThreads() does for its
    // short wait.
    PluginStateStoreOptions m_options;
};

void TestPluginStateStore::init()
{
    ::umask(022);
    m_directory = std::make_unique<QTemporaryDir>();
    QVERIFY(m_directory->isValid());
    // Canonical, because a link anywhere on the way to the root is refused.
    m_base = QDir(m_directory->path()).canonicalPath();
    m_root = m_base + QStringLiteral("/data/Zolv/PluginState/v1");
    m_options = pluginStateStoreOptions(m_root);
}

QStringList TestPluginStateStore::rootEntries() const
{
    // Hidden brings in .lock and the .tmp- files, System brings in pipes and dangling links;
    // without them a stray entry could go unseen. A root that does not exist gives an empty list.
    QStringList entries = QDir(m_root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System);
    // "." sorts before the hexadecimal digits, so .lock comes ahead of the state names; the
    // expected lists count on that order.
    entries.sort();
    return entries;
}

QJsonObject TestPluginStateStore::store(const QByteArray &payload)
{
    // Stays null when the store fails, and toObject() then gives an empty object, as it does for
    // an inline string. Callers test for that before they go on.
    QJsonValue value;
    QString error;
    if (!storePluginState(m_options, payload, kClassId, value, error))
        qWarning("store failed: %s", qPrintable(error));
    return value.toObject();
}

void TestPluginStateStore::roundTripThroughTheStore()
{
    const QByteArray payload = statePayload(kFirstReferenceSize, 11);
    // Holds something beforehand, so the comparison below shows that success replaces it.
    QJsonValue value = QStringLiteral("previous");
    QString error;
    QVERIFY2(storePluginState(m_options, payload, kClassId, value, error), qPrintable(error));
    QVERIFY(error.isNull());

    const QString name = expectedName(payload, kClassId);
    // Compared as a whole object, so an extra member fails the test as well as a wrong one.
    const QJsonObject expected{{"kind", "zolv-plugin-state"},       {"version", 1},
                               {"purpose", "vst3-opaque-state"},    {"classId", kClassId.toUpper()},
                               {"sha256", name},                    {"byteLength", kFirstReferenceSize}};
    QCOMPARE(value.toObject(), expected);
    // Just these two names: no temporary is left after a commit.
    QCOMPARE(rootEntries(), (QStringList{QStringLiteral(".lock"), name}));
    QFile file(stateFilePath(name));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), payload);
    // The file and directory modes hold although umask 022 alone would let group and others read.
    QCOMPARE(Stat(stateFilePath(name)).st_mode, mode_t(S_IFREG | 0600));
    QCOMPARE(Stat(stateFilePath(QStringLiteral(".lock"))).st_mode, mode_t(S_IFREG | 0600));
    for (const QString &made : {m_root, m_base + "/data/Zolv/PluginState", m_base + "/data/Zolv", m_base + "/data"})
        QCOMPARE(Stat(made).st_mode, mode_t(S_IFDIR | 0700));

    QByteArray restored = "untouched";
    // Stored under the lower-case spelling of the class id and restored under the upper-case one.
    QVERIFY2(restorePluginState(m_options, value, kClassId.toUpper(), restored, error), qPrintable(error));
    QCOMPARE(restored, payload);
}

void TestPluginStateStore::inlineBoundary()
{
    QString error;
    // 524,288 is the last inline size; roundTripThroughTheStore() uses the next one, 524,289, and
    // gets a file.
    for (const qsizetype size : {qsizetype(0), qsizetype(32), qsizetype(524288)}) {
        const QByteArray payload = size == 0 ? QByteArray() : statePayload(size, 3);
        QJsonValue value;
        QVERIFY2(storePluginState(m_options, payload, kClassId, value, error), qPrintable(error));
        // The value is the payload as a plain string, and size 0 gives the empty string.
        QCOMPARE(value, QJsonValue(QString::fromUtf8(payload)));
        QByteArray restored = "untouched";
        QVERIFY2(restorePluginState(m_options, value, kClassId, restored, error), qPrintable(error));
        QCOMPARE(restored, payload);
    }
    // An inline state never touches the store.
    QVERIFY(!QFileInfo::exists(m_base + QStringLiteral("/data")));

    QJsonValue value = QStringLiteral("previous");
    // 1,000 bytes would be inline and need no file name, yet the class id is checked.
    QVERIFY(!storePluginState(m_options, statePayload(1000), QStringLiteral("not a class id"), value, error));
    QCOMPARE(error, QStringLiteral("插件稳定类型标识无效，已拒绝操作"));
    // The payload check covers small states too; the byte-order mark in front is what it refuses
    // here.
    QVERIFY(!storePluginState(m_options, "\xEF\xBB\xBF{}", kClassId, value, error));
    QCOMPARE(error, QStringLiteral("插件状态不是严格的 UTF-8 编码，已拒绝恢复"));
    QCOMPARE(value, QJsonValue(QStringLiteral("previous")));
}

void TestPluginStateStore::sameStateReusesItsFile()
{
    const QByteArray payload = statePayload(kFirstReferenceSize + 1000, 5);
    const QJsonObject first = store(payload);
    QVERIFY(!first.isEmpty());
    const QString name = first.value("sha256").toString();
    const Stat before(stateFilePath(name));

    // Fill the store: a second write of a state that is there needs no room.
    for (int index = 0; index < 4095; ++index)
        QVERIFY(writeFile(stateFilePath(QStringLiteral(".tmp-%1").arg(index)), "x"));
    // 4,095 temporaries and the state itself make 4,096 files, which is the limit; .lock is not
    // counted. Success means that the existing file was found before room was asked for.
    QCOMPARE(store(payload), first);
    const Stat after(stateFilePath(name));
    // The same inode rules out a replaced file, the same modification time a rewritten one.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    QCOMPARE(rootEntries().size(), 4095 + 2);

    // The same bytes of another plug-in class are another state.
    QJsonValue value;
    QString error;
    // The class id goes into the hash, so this state needs a file of its own, the 4,097th, and
    // there is no room.
    QVERIFY(!storePluginState(m_options, payload, kOtherClassId, value, error));
    QCOMPARE(error, kFull);
    // One file fewer leaves 4,095, and the new one fits.
    QVERIFY(QFile::remove(stateFilePath(QStringLiteral(".tmp-0"))));
    QVERIFY2(storePluginState(m_options, payload, kOtherClassId, value, error), qPrintable(error));
    QCOMPARE(value.toObject().value("sha256").toString(), expectedName(payload, kOtherClassId));
    QVERIFY(value.toObject().value("sha256") != first.value("sha256"));
}

void TestPluginStateStore::limits_data()
{
    QTest::addColumn<int>("files");          // present besides the lock, one byte each
    QTest::addColumn<qint64>("largeFile");   // size of one more (sparse) state file, 0 for none
    QTest::addColumn<QString>("message");    // null: the new state is written

    const qint64 capacity = 1073741824;
    // The count includes the new file: 4,095 + 1 is allowed, 4,096 + 1 is not.
    QTest::newRow("4,095 files") << 4095 << qint64(0) << QString();
    QTest::newRow("4,096 files") << 4096 << qint64(0) << kFull;
    // A file of 1,073,217,535 bytes and the new 524,289 make exactly 1,073,741,824.
    QTest::newRow("exactly 1 GiB with the new one") << 0 << capacity - kFirstReferenceSize << QString();
    QTest::newRow("one byte past 1 GiB") << 0 << capacity - kFirstReferenceSize + 1 << kFull;
    // Ten one-byte files, 1,073,217,526 bytes and the new 524,289 add up to 1,073,741,825.
    QTest::newRow("one byte past 1 GiB with files") << 10 << capacity - kFirstReferenceSize - 9 << kFull;
    // Here the space used is above the limit before anything is added, so the room left is -1;
    // unsigned arithmetic would turn that into a huge amount.
    QTest::newRow("a file of more than 1 GiB") << 0 << capacity + 1 << kFull;
}

void TestPluginStateStore::limits()
{
    QFETCH(int, files);
    QFETCH(qint64, largeFile);
    QFETCH(QString, message);

    // The files have to be there before the first store, so the test makes the root itself.
    // mkpath() follows the umask, hence the explicit 0700 after it.
    QVERIFY(QDir().mkpath(m_root));
    QVERIFY(QFile::setPermissions(m_root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // State and temporary names count alike.
    for (int index = 0; index < files; ++index) {
        // Index 1 gives 63 zeros and a "1", index 2 gives ".tmp-2". No index yields 64 times "f",
        // the name used for the large file below.
        const QString name = index % 2 ? QStringLiteral("%1").arg(index, 64, 16, QLatin1Char('0'))
                                       : QStringLiteral(".tmp-%1").arg(index);
        QVERIFY(writeFile(stateFilePath(name), "x"));
    }
    if (largeFile > 0) {
        // resize() extends the file without writing data, so on a file system with sparse files it
        // takes hardly any disk space. The limit goes by the length, not by the blocks in use.
        QFile file(stateFilePath(QString(64, QLatin1Char('f'))));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(largeFile));
    }

    QJsonValue value;
    QString error;
    const bool written = storePluginState(m_options, statePayload(kFirstReferenceSize, 9), kClassId, value, error);
    QCOMPARE(error, message);
    QCOMPARE(written, message.isNull());
    QCOMPARE(value.isObject(), written);
    // The fixed 1 is .lock, which is there after a refusal too. The first row gives 4,095 + 0 + 1
    // + 1, the second 4,096 + 0 + 1 + 0.
    QCOMPARE(rootEntries().size(), files + (largeFile > 0) + 1 + written);
}

void TestPluginStateStore::strayEntries_data()
{
    QTest::addColumn<QString>("plant"); // what stands in the root beside a stored state
    QTest::addColumn<QString>("message");

    // Two kinds of refusal: a name that is neither the lock, a temporary nor a lower-case state
    // name is unknown; an entry with a fitting name but the wrong type, owner, mode or link count
    // is unsafe.
    QTest::newRow("a file of another name") << QStringLiteral("notes") << kUnknownEntry;
    QTest::newRow("a state name in upper case") << QStringLiteral("upper-case") << kUnknownEntry;
    QTest::newRow("a subdirectory") << QStringLiteral("subdirectory") << kUnknownEntry;
    QTest::newRow("a directory under a state name") << QStringLiteral("state-named directory") << kUnsafeEntry;
    QTest::newRow("a link under a state name") << QStringLiteral("state-named link") << kUnsafeEntry;
    QTest::newRow("a temporary with a second link") << QStringLiteral("linked temporary") << kUnsafeEntry;
    QTest::newRow("a group-writable temporary") << QStringLiteral("writable temporary") << kUnsafeEntry;
    QTest::newRow("a foreign temporary") << QStringLiteral("foreign temporary") << kUnsafeEntry;
    QTest::newRow("a pipe under a temporary name") << QStringLiteral("pipe") << kUnsafeEntry;
}

void TestPluginStateStore::strayEntries()
{
    QFETCH(QString, plant);
    QFETCH(QString, message);

    // Makes the root and one good state first; the end of the test restores it with the stray
    // entry still in place.
    const QByteArray kept = statePayload(kFirstReferenceSize, 21);
    const QJsonObject reference = store(kept);
    QVERIFY(!reference.isEmpty());
    const QString stateName = QString(64, QLatin1Char('b'));
    const QString temporary = stateFilePath(QStringLiteral(".tmp-0123"));
    if (plant == QLatin1String("notes"))
        QVERIFY(writeFile(stateFilePath(plant), "x"));
    else if (plant == QLatin1String("upper-case"))
        QVERIFY(writeFile(stateFilePath(QString(64, QLatin1Char('B'))), "x"));
    else if (plant == QLatin1String("subdirectory"))
        QVERIFY(QDir(m_root).mkdir(QStringLiteral("sub")));
    else if (plant == QLatin1String("state-named directory"))
        QVERIFY(QDir(m_root).mkdir(stateName));
    else if (plant == QLatin1String("state-named link"))
        QVERIFY(QFile::link(stateFilePath(reference.value("sha256").toString()), stateFilePath(stateName)));
    else if (plant == QLatin1String("linked temporary")) {
        QVERIFY(writeFile(temporary, "x"));
        // The second name lies outside the root, so only the file's link count can give it away.
        QCOMPARE(::link(QFile::encodeName(temporary).constData(), QFile::encodeName(m_base + "/outside").constData()), 0);
    } else if (plant == QLatin1String("writable temporary"))
        QVERIFY(writeFile(temporary, "x", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::WriteGroup));
    else if (plant == QLatin1String("foreign temporary")) {
        QVERIFY(writeFile(temporary, "x"));
        QCOMPARE(::chown(QFile::encodeName(temporary).constData(), kForeignUser, kForeignUser), 0);
    } else if (plant == QLatin1String("pipe"))
        QCOMPARE(::mkfifo(QFile::encodeName(temporary).constData(), 0600), 0);

    // Taken after the planting: a refused write must neither add a file nor clear away what it
    // objects to, temporaries included.
    const QStringList before = rootEntries();
    QJsonValue value;
    QString error;
    QVERIFY(!storePluginState(m_options, statePayload(kFirstReferenceSize, 22), kClassId, value, error));
    QCOMPARE(error, message);
    QCOMPARE(rootEntries(), before);
    // Restoring reads its file by name and lists nothing.
    QByteArray restored;
    QVERIFY2(restorePluginState(m_options, reference, kClassId, restored, error), qPrintable(error));
    QCOMPARE(restored, kept);
}

void TestPluginStateStore::stateFileRefusals_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("restoreMessage");
    QTest::addColumn<QString>("writeMessage"); // a second write of the same state

    // The one fault that a second write mends, by making the file anew.
    QTest::newRow("missing") << QStringLiteral("missing") << kMissingFile << QString();
    QTest::newRow("second hard link") << QStringLiteral("hard link") << kUnsafeFile << kUnsafeFile;
    // A link or directory cannot be opened as the state file, so it shares the message of a
    // missing one. A write still refuses it, because the name is taken.
    QTest::newRow("symbolic link") << QStringLiteral("symbolic link") << kMissingFile << kMissingFile;
    QTest::newRow("directory") << QStringLiteral("directory") << kMissingFile << kMissingFile;
    QTest::newRow("foreign owner") << QStringLiteral("foreign owner") << kNotOwnerOnly << kNotOwnerOnly;
    QTest::newRow("group write") << QStringLiteral("group write") << kNotOwnerOnly << kNotOwnerOnly;
    QTest::newRow("other write") << QStringLiteral("other write") << kNotOwnerOnly << kNotOwnerOnly;
    // Reading by group and others is tolerated; their write bits are what the two rows with write
    // access fail on.
    QTest::newRow("group and other read") << QStringLiteral("read") << QString() << QString();
    // The length is held against the record and the digest against the name: a short file fails on
    // the first, a changed byte at equal length on the second.
    QTest::newRow("one byte short") << QStringLiteral("short") << kWrongLength << kWrongLength;
    QTest::newRow("one byte changed") << QStringLiteral("changed") << kCorrupted << kCorrupted;
}

void TestPluginStateStore::stateFileRefusals()
{
    QFETCH(QString, fault);
    QFETCH(QString, restoreMessage);
    QFETCH(QString, writeMessage);

    const QByteArray payload = statePayload(kFirstReferenceSize + 4, 31);
    const QJsonObject reference = store(payload);
    QVERIFY(!reference.isEmpty());
    const QString path = stateFilePath(reference.value("sha256").toString());
    const QByteArray encoded = QFile::encodeName(path);
    // Lies outside the root, so the moved file or second name is no stray entry there.
    const QString moved = m_base + QStringLiteral("/moved");
    if (fault == QLatin1String("missing")) {
        QVERIFY(QFile::remove(path));
    } else if (fault == QLatin1String("hard link")) {
        QCOMPARE(::link(encoded.constData(), QFile::encodeName(moved).constData()), 0);
    } else if (fault == QLatin1String("symbolic link")) {
        QVERIFY(QFile::rename(path, moved));
        // The link leads to the whole, valid file, so following it would succeed.
        QVERIFY(QFile::link(moved, path));
    } else if (fault == QLatin1String("directory")) {
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));
    } else if (fault == QLatin1String("foreign owner")) {
        QCOMPARE(::chown(encoded.constData(), kForeignUser, kForeignUser), 0);
    } else if (fault == QLatin1String("group write")) {
        QCOMPARE(::chmod(encoded.constData(), 0620), 0);
    } else if (fault == QLatin1String("other write")) {
        QCOMPARE(::chmod(encoded.constData(), 0602), 0);
    } else if (fault == QLatin1String("read")) {
        QCOMPARE(::chmod(encoded.constData(), 0644), 0);
    } else if (fault == QLatin1String("short")) {
        // Leaves 524,292 of the 524,293 bytes.
        QCOMPARE(::truncate(encoded.constData(), payload.size() - 1), 0);
    } else if (fault == QLatin1String("changed")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(20));
        // peek() leaves the position where it is, so the write lands on the same byte. Taking "B"
        // where an "A" stood makes sure that the byte changes while the length stays.
        const char original = file.peek(1).at(0);
        QVERIFY(file.write(original == 'A' ? "B" : "A") == 1);
    }
    // Read after the fault, since this is the state that the write further down must leave alone.
    const Stat planted(path);

    QByteArray restored = "untouched";
    QString error;
    QCOMPARE(restorePluginState(m_options, reference, kClassId, restored, error), restoreMessage.isNull());
    QCOMPARE(error, restoreMessage);
    // A failed restore has to leave the caller's bytes as they were.
    QCOMPARE(restored, restoreMessage.isNull() ? payload : QByteArray("untouched"));

    // A file that fails its checks is never replaced by a new write of the same state.
    QJsonValue value;
    // The same payload leads to the same name, so this write runs into the damaged file.
    QCOMPARE(storePluginState(m_options, payload, kClassId, value, error), writeMessage.isNull());
    QCOMPARE(error, writeMessage);
    // For a missing file the write has just made a new one, so there is nothing to compare with.
    if (fault != QLatin1String("missing")) {
        const Stat after(path);
        // The inode would change if the file were replaced, the size if the short one were filled
        // up again.
        QCOMPARE(after.st_ino, planted.st_ino);
        QCOMPARE(after.st_size, planted.st_size);
    }
}

void TestPluginStateStore::symbolicLinkOnTheWay_data()
{
    QTest::addColumn<QString>("linked"); // the directory below the base that becomes a link

    // The link stands at the start, in the middle and at the end of the part that the store itself
    // has made.
    QTest::newRow("top") << QStringLiteral("data");
    QTest::newRow("middle") << QStringLiteral("data/Zolv/PluginState");
    QTest::newRow("the root") << QStringLiteral("data/Zolv/PluginState/v1");
}

void TestPluginStateStore::symbolicLinkOnTheWay()
{
    QFETCH(QString, linked);

    const QByteArray payload = statePayload(kFirstReferenceSize, 41);
    const QJsonObject reference = store(payload);
    QVERIFY(!reference.isEmpty());
    // The same content is still there through the link, so following it would succeed.
    const QString path = m_base + QLatin1Char('/') + linked;
    const QString real = m_base + QStringLiteral("/real");
    QVERIFY(QFile::rename(path, real));
    QVERIFY(QFile::link(real, path));

    QByteArray restored;
    QString error;
    QVERIFY(!restorePluginState(m_options, reference, kClassId, restored, error));
    // A directory opened without following its last link is refused as not a directory.
    QCOMPARE(error, openFailure(ENOTDIR));
    QJsonValue value;
    // Writing may create missing directories, but a link does not count as missing.
    QVERIFY(!storePluginState(m_options, statePayload(kFirstReferenceSize, 42), kClassId, value, error));
    QCOMPARE(error, openFailure(ENOTDIR));
    // "data", as a link or a directory, and "real": nothing was built beside them.
    QCOMPARE(QDir(m_base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 2);
}

void TestPluginStateStore::rootMustBeOwnerOnly_data()
{
    QTest::addColumn<QString>("fault");

    QTest::newRow("foreign owner") << QStringLiteral("foreign owner");
    QTest::newRow("group write") << QStringLiteral("group write");
    QTest::newRow("other write") << QStringLiteral("other write");
}

void TestPluginStateStore::rootMustBeOwnerOnly()
{
    QFETCH(QString, fault);

    // The store makes a proper root first, so the fault planted below is the single thing wrong
    // with it.
    const QJsonObject reference = store(statePayload(kFirstReferenceSize, 51));
    QVERIFY(!reference.isEmpty());
    const QByteArray root = QFile::encodeName(m_root);
    // 0770 adds write access for the group, 0703 for others. The owner keeps full access in both,
    // so the refusal is about what the rest may do.
    if (fault == QLatin1String("foreign owner"))
        QCOMPARE(::chown(root.constData(), kForeignUser, kForeignUser), 0);
    else
        QCOMPARE(::chmod(root.constData(), fault == QLatin1String("group write") ? 0770 : 0703), 0);

    QByteArray restored;
    QString error;
    QVERIFY(!restorePluginState(m_options, reference, kClassId, restored, error));
    QCOMPARE(error, kNotOwnerOnly);
    QJsonValue value;
    QVERIFY(!storePluginState(m_options, statePayload(kFirstReferenceSize, 52), kClassId, value, error));
    QCOMPARE(error, kNotOwnerOnly);
    // These are .lock and the first state; the refused write added nothing.
    QCOMPARE(rootEntries().size(), 2);
}

void TestPluginStateStore::rootPathRules_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("message");

    const QString notClean = QStringLiteral("插件状态目录必须是规范的本机绝对路径");
    const QString notLocal = QStringLiteral("插件状态目录必须位于本机磁盘");
    QTest::newRow("empty") << QString() << notClean;
    QTest::newRow("relative") << QStringLiteral("Zolv/PluginState/v1") << notClean;
    QTest::newRow("drive form") << QStringLiteral("C:/Zolv") << notClean;
    QTest::newRow("NUL") << QStringLiteral("/tmp/a") + QChar(0) << notClean;
    QTest::newRow("dot-dot") << QStringLiteral("/tmp/../a") << notClean;
    QTest::newRow("trailing separator") << QStringLiteral("/tmp/a/") << notClean;
    QTest::newRow("doubled separator") << QStringLiteral("/tmp//a") << notClean;
    // This path also has a doubled separator, yet it gets the message for network paths, so that
    // check comes first.
    QTest::newRow("network share") << QStringLiteral("//server/share/v1") << notLocal;
    QTest::newRow("backslash") << QStringLiteral("/tmp/a\\b") << notLocal;
    // A clean local path that is still refused, since the state files would then lie directly in
    // "/".
    QTest::newRow("file-system root") << QStringLiteral("/") << QStringLiteral("插件状态目录不能使用磁盘根目录");
}

void TestPluginStateStore::rootPathRules()
{
    QFETCH(QString, root);
    QFETCH(QString, message);

    // Above the inline size, because an inline state would succeed without a look at the root.
    const QByteArray payload = statePayload(kFirstReferenceSize, 61);
    QJsonValue value;
    QString error;
    QVERIFY(!storePluginState(pluginStateStoreOptions(root), payload, kClassId, value, error));
    QCOMPARE(error, message);
    QByteArray restored;
    // The record is computed and nothing was stored, so the path has to be refused before any file
    // is looked for.
    QVERIFY(!restorePluginState(pluginStateStoreOptions(root), pluginStateReferenceRecord(payload, kClassId), kClassId,
                                restored, error));
    QCOMPARE(error, message);
}

void TestPluginStateStore::referenceRefusals()
{
    const QByteArray payload = statePayload(kFirstReferenceSize, 71);
    // Computed without touching the disk, so the first restore finds no directories at all.
    const QJsonObject reference = pluginStateReferenceRecord(payload, kClassId);
    QByteArray restored = "untouched";
    QString error;

    // Nothing stored yet: the walk stops at the first missing directory and makes none.
    QVERIFY(!restorePluginState(m_options, reference, kClassId, restored, error));
    QCOMPARE(error, openFailure(ENOENT));
    QVERIFY(!QFileInfo::exists(m_base + QStringLiteral("/data")));

    // From here on the file exists, so the refusals below come from the record or the class id.
    QVERIFY(!store(payload).isEmpty());
    QVERIFY(!restorePluginState(m_options, reference, kOtherClassId, restored, error));
    QCOMPARE(error, QStringLiteral("插件状态记录属于另一插件类型，已拒绝恢复"));
    QVERIFY(!restorePluginState(m_options, reference, QStringLiteral("0123"), restored, error));
    QCOMPARE(error, QStringLiteral("插件稳定类型标识无效，已拒绝操作"));
    // Neither a string, which would be an inline state, nor an object.
    QVERIFY(!restorePluginState(m_options, QJsonValue(3), kClassId, restored, error));
    QCOMPARE(error, QStringLiteral("插件状态必须是内联字符串或带版本的引用记录"));
    QJsonObject longer = reference;
    // The record now says 524,290 bytes where the file has 524,289.
    longer.insert("byteLength", kFirstReferenceSize + 1);
    QVERIFY(!restorePluginState(m_options, longer, kClassId, restored, error));
    QCOMPARE(error, kWrongLength);
    // A record naming the file of another state under its own length.
    QJsonObject renamed = reference;
    renamed.insert("sha256", QString(64, QLatin1Char('0')));
    // The copy has the length that the record states and the name that it gives, so nothing but
    // the digest can refuse it.
    QVERIFY(QFile::copy(stateFilePath(reference.value("sha256").toString()), stateFilePath(QString(64, QLatin1Char('0')))));
    QVERIFY(!restorePluginState(m_options, renamed, kClassId, restored, error));
    QCOMPARE(error, kCorrupted);
    // Checked once for the whole series of refused restores above.
    QCOMPARE(restored, QByteArray("untouched"));

    // Writing checks the record against the payload before it opens the store.
    QVERIFY(!writePluginStateFile(m_options, longer, kClassId, payload, error));
    QCOMPARE(error, kWrongLength);
    QVERIFY(!writePluginStateFile(m_options, renamed, kClassId, payload, error));
    QCOMPARE(error, kCorrupted);
}

// Cancellation turning true at each poll in turn: every failure names the cancellation, leaves the
// caller's value and no temporary behind, and whatever state file exists is whole.
void TestPluginStateStore::cancellationAtEveryPoll()
{
    const QByteArray payload = statePayload(kFirstReferenceSize + 3 * 65536, 81);
    const QString name = expectedName(payload, kClassId);
    // Round n cancels at poll n. The loop ends when a store finishes before its callback has
    // turned true, and by then each poll has had its round.
    for (int cancelAt = 1;; ++cancelAt) {
        // Ends the test when no round succeeds, for instance if polling went on without end.
        QVERIFY(cancelAt < 100);
        int polls = 0;
        QJsonValue value = QStringLiteral("previous");
        QString error;
        // With cancelAt 3 the answers are false, false, true, and true from then on.
        const bool stored =
            storePluginState(m_options, payload, kClassId, value, error, [&] { return ++polls >= cancelAt; });
        // An early round may stop before the root is made; the list is then empty and passes.
        for (const QString &entry : rootEntries())
            QVERIFY2(entry == QLatin1String(".lock") || entry == name, qPrintable(entry));
        // A store that reports cancellation may already have committed its file, so the file may
        // be there, but only complete.
        if (QFileInfo::exists(stateFilePath(name))) {
            QFile file(stateFilePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), payload);
        }
        if (stored) {
            QVERIFY(value.isObject());
            break;
        }
        QCOMPARE(error, kCancelled);
        QCOMPARE(value, QJsonValue(QStringLiteral("previous")));
        // Left in place, the file would be reused in the next round, and the polls made during
        // writing would go untested.
        if (QFileInfo::exists(stateFilePath(name)))
            QVERIFY(QFile::remove(stateFilePath(name)));
    }
}

void TestPluginStateStore::namedTemporaryCommitNeverReplaces()
{
    const QByteArray payload = statePayload(kFirstReferenceSize, 91);
    const QString name = expectedName(payload, kClassId);
    QString error;
    {
        // Holds the lock until the closing brace. restorePluginState() after the block takes the
        // lock itself and would otherwise wait for this one.
        PluginStateStoreHandles store;
        // The order is fixed: open the root, take the lock, then commit.
        QVERIFY2(store.open(m_root, true, error) && store.lock(0, {}, error), qPrintable(error));
        // Named outright, so this way is tested whether or not unnamed files are available.
        QVERIFY2(store.commitFile(name, payload, {}, error, PluginStateStoreHandles::CommitMethod::NamedTemporary),
                 qPrintable(error));
        QCOMPARE(rootEntries(), (QStringList{QStringLiteral(".lock"), name}));
        QCOMPARE(Stat(stateFilePath(name)).st_mode, mode_t(S_IFREG | 0600));

        for (const auto method : {PluginStateStoreHandles::CommitMethod::NamedTemporary,
                                  PluginStateStoreHandles::CommitMethod::UnnamedFile}) {
            // The name is taken. Both ways have to end in EEXIST instead of replacing the file,
            // and the named one has to remove its temporary.
            QVERIFY(!store.commitFile(name, "other bytes", {}, error, method));
            QCOMPARE(error, QStringLiteral("无法原子提交插件状态文件（errno %1）").arg(EEXIST));
            QCOMPARE(rootEntries(), (QStringList{QStringLiteral(".lock"), name}));
        }
        // Cancelled before the first chunk: the temporary goes again.
        QVERIFY(!store.commitFile(QString(64, QLatin1Char('c')), payload, [] { return true; }, error,
                                  PluginStateStoreHandles::CommitMethod::NamedTemporary));
        QCOMPARE(error, kCancelled);
        QCOMPARE(rootEntries(), (QStringList{QStringLiteral(".lock"), name}));
    }
    // The first payload has to be whole after the failed commits, "other bytes" included.
    QByteArray restored;
    QVERIFY2(restorePluginState(m_options, pluginStateReferenceRecord(payload, kClassId), kClassId, restored, error),
             qPrintable(error));
    QCOMPARE(restored, payload);
}

// The lock belongs to an open file, not to the process: another thread of this process waits.
void TestPluginStateStore::lockExcludesOtherThreads()
{
    const QByteArray payload = statePayload(kFirstReferenceSize, 101);
    const QJsonObject reference = store(payload);
    QVERIFY(!reference.isEmpty());
    QString error;
    PluginStateStoreHandles holder;
    // Keeps the lock for both waits below, until holder is assigned anew.
    QVERIFY2(holder.open(m_root, false, error) && holder.lock(0, {}, error), qPrintable(error));

    PluginStateStoreOptions quick = m_options;
    // Shortens the wait that is meant to run out.
    quick.lockWaitMs = 100;
    QString threadError;
    // Starts as true, so the check for false below can pass only if the thread has set it.
    bool restored = true;
    std::thread reader([&] {
        QByteArray bytes;
        restored = restorePluginState(quick, reference, kClassId, bytes, threadError);
    });
    // The thread writes plain variables; joining it first is what makes reading them here free of
    // a data race.
    reader.join();
    QVERIFY(!restored);
    QCOMPARE(threadError, kBusy);

    // Cancellation ends the wait for the lock as well.
    std::atomic<int> polls = 0;
    QByteArray bytes;
    // The sixth poll ends the wait. This call runs in the thread that holds the lock, so a second
    // open within one thread has to wait as well.
    QVERIFY(!restorePluginState(m_options, reference, kClassId, bytes, error, [&] { return ++polls > 5; }));
    QCOMPARE(error, kCancelled);

    // Assigning empty handles gives up the lock, and the same read now gets it within its 100 ms.
    holder = PluginStateStoreHandles();
    std::thread again([&] {
        QByteArray bytes;
        restored = restorePluginState(quick, reference, kClassId, bytes, threadError);
    });
    again.join();
    QVERIFY2(restored, qPrintable(threadError));
}

void TestPluginStateStore::largeStateSlots()
{
    QString error;
    // A wait of 0 ms means to take a slot at once or fail, and an empty optional is the failure.
    std::optional<LargeStateSlot> first = acquireLargeStateSlot(error, {}, 0);
    std::optional<LargeStateSlot> second = acquireLargeStateSlot(error, {}, 0);
    QVERIFY(first && second);

    // Both slots are held, so a third request runs out of time at once.
    QVERIFY(!acquireLargeStateSlot(error, {}, 0));
    QCOMPARE(error, kSlotTimeOut);
    // Ends although 1,000 ms are left; the message tells this case from a time-out.
    QVERIFY(!acquireLargeStateSlot(error, [] { return true; }, 1000));
    QCOMPARE(error, kCancelled);

    // A waiter gets the slot that another thread gives back.
    std::thread releaser([&] {
        // The delay lets the request below begin its wait before the slot comes free.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        first.reset();
    });
    std::optional<LargeStateSlot> third = acquireLargeStateSlot(error, {}, 5000);
    releaser.join();
    QVERIFY2(third, qPrintable(error));
    // second and third now hold the two slots, and they keep them through the cancellation test
    // that follows.
    QVERIFY(!acquireLargeStateSlot(error, {}, 0));

    // A cancel callback that turns true while the waiter sleeps ends its wait.
    std::atomic<bool> cancelled = false;
    std::atomic<int> polls = 0;
    QElapsedTimer sinceCancel;
    // At a moment unrelated to the waiter's own 20 ms rhythm.
    const int cancelAfterUs = 100000 + QRandomGenerator::global()->bounded(20000);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(cancelAfterUs));
        // Started before the flag is set, so a waiter that has seen the flag also finds the timer
        // running.
        sinceCancel.start();
        cancelled = true;
    });
    QElapsedTimer waited;
    waited.start();
    // Both slots stay taken, so nothing but the flag can end this wait before its 60,000 ms.
    const bool granted = acquireLargeStateSlot(error, [&] { ++polls; return cancelled.load(); }, 60000).has_value();
    const qint64 latencyUs = sinceCancel.nsecsElapsed() / 1000;
    canceller.join();
    QVERIFY(!granted);
    QCOMPARE(error, kCancelled);
    // Polled while waiting, not only on entry.
    QVERIFY(polls > 2);
    // Together with the message this shows that the wait was broken off and did not run its full
    // time.
    QVERIFY(waited.elapsed() < 60000);
    qInfo("cancel ended the wait %lld us after it turned true, %d polls", latencyUs, polls.load());

    // Moving a token moves the slot; both tokens gone free both slots.
    LargeStateSlot moved = std::move(*third);
    // The token left behind by the move owns nothing, so destroying it must not free the slot. The
    // next request fails because moved and second still hold both.
    third.reset();
    QVERIFY(!acquireLargeStateSlot(error, {}, 0));
    second.reset();
    { LargeStateSlot gone = std::move(moved); }
    // Both temporaries live to the end of the full expression, so the second request runs while
    // the first slot is held and succeeds only if both were free.
    QVERIFY(acquireLargeStateSlot(error, {}, 0) && acquireLargeStateSlot(error, {}, 0));
}

// A caller that holds one of the two slots while the other is taken still gets its work done.
void TestPluginStateStore::heldSlotIsPassedDown()
{
    QString error;
    // Takes the second slot as well, so a store or restore that asked for one of its own would
    // find none.
    std::optional<LargeStateSlot> held = acquireLargeStateSlot(error, {}, 0);
    std::optional<LargeStateSlot> other = acquireLargeStateSlot(error, {}, 0);
    QVERIFY(held && other);
    const QByteArray payload = statePayload(kFirstReferenceSize, 111);
    QJsonValue value;
    // Passing the held token lets the call work under the caller's slot instead of asking for
    // another.
    QVERIFY2(storePluginState(m_options, payload, kClassId, value, error, {}, &*held), qPrintable(error));
    QByteArray restored;
    QVERIFY2(restorePluginState(m_options, value, kClassId, restored, error, {}, &*held), qPrintable(error));
    QCOMPARE(restored, payload);
    // The calls only borrowed the slot: afterwards both are still taken.
    QVERIFY(!acquireLargeStateSlot(error, {}, 0));
}

} // namespace test_plugin_state_store

// Makes no application object, so the tests above must do without an event loop; they use plain
// threads and sleeps.
QTEST_APPLESS_MAIN(test_plugin_state_store::TestPluginStateStore)
#include "test_plugin_state_store.moc"
