/*
 * Computes a SHA-256 digest over the relative names and the contents of a module's files, so
 * neither the directory order nor the module's location affects it. The run first collects the
 * paths, then sorts them and hashes the files one after another through one buffer. Limits,
 * deadline and cancel test are checked along the way; the first failure records its reason in the
 * shared result and ends the run with an empty digest. A symbolic link as the module itself or
 * inside its folder is refused.
 */
#include "plugins/bundles/plugin_fingerprint.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zolv::plugins {
namespace {

// Opens the hashed stream, so digests made under another tag do not match these.
constexpr char kDomainTag[] = "ZolvPluginFingerprint/v2";
constexpr qint64 kChunkBytes = 65536;

// What identifies a file's content as seen at one moment.
struct FileLook {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    static FileLook of(const struct stat &info) { return {info.st_dev, info.st_ino, info.st_size, info.st_mtim}; }
    bool operator==(const FileLook &other) const
    {
        // A file replaced under the same path normally shows another inode, and one rewritten in
        // place another modification time, even if the size stays equal.
        return device == other.device && inode == other.inode && size == other.size
            && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

// Puts the most significant byte first on any host: 258 becomes six zero bytes, then 1 and 2.
void appendBigEndian(QCryptographicHash &hash, std::uint64_t value)
{
    char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = char((value >> (56 - 8 * i)) & 0xff);
    hash.addData(QByteArrayView(bytes, 8));
}

bool validUtf8(const QByteArray &name)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding happens only when the result is converted to a QString, so hasError() depends on
    // this otherwise unused string.
    [[maybe_unused]] const QString decoded = decoder(name);
    return !decoder.hasError();
}

// Holds the state of a single run. Lists, counters and result only grow and are not reset, so each
// fingerprint needs a new object. The cancel test and the chunk hook are kept by reference and
// must outlive it.
class Fingerprinter
{
public:
    Fingerprinter(QDeadlineTimer deadline, const std::function<bool()> &cancelled, const FingerprintLimits &limits,
                  const FingerprintChunkHook &afterChunk)
        : m_deadline(deadline), m_cancelled(cancelled), m_limits(limits), m_afterChunk(afterChunk)
    {}

    PluginFingerprint run(const QString &modulePath);

private:
    bool stopped();
    // Returns false so that a check can record its failure and leave in one statement.
    bool fail(const char *reason, const QString &error)
    {
        m_result.reason = QString::fromLatin1(reason);
        m_result.error = error;
        return false;
    }
    bool accept(const QString &path, const struct stat &info);
    bool collectFolder(const QByteArray &folder);
    bool hashFile(QCryptographicHash &hash, const QString &path, const QString &name);

    QDeadlineTimer m_deadline;
    const std::function<bool()> &m_cancelled;
    FingerprintLimits m_limits;
    const FingerprintChunkHook &m_afterChunk;
    PluginFingerprint m_result;
    QStringList m_files;
    // Sizes seen while collecting; m_result.bytes counts what was really read later.
    qint64 m_collectedBytes = 0;
    qint64 m_entries = 0;
    QByteArray m_buffer{int(kChunkBytes), Qt::Uninitialized};
};

// Turns fail()'s false round: true means that the run must end and its reason is already recorded.
// Cancellation wins when the deadline has passed as well.
bool Fingerprinter::stopped()
{
    if (m_cancelled && m_cancelled())
        return !fail("cancelled", QStringLiteral("插件扫描已取消"));
    if (m_deadline.hasExpired())
        return !fail("timeout", QStringLiteral("插件指纹扫描超时"));
    return false;
}

// Admits regular files only, so a pipe or a device ends the scan. Both limits are inclusive: with
// maxFiles 2 the third file is refused, while a total equal to maxBytes passes.
bool Fingerprinter::accept(const QString &path, const struct stat &info)
{
    if (!S_ISREG(info.st_mode) || info.st_size < 0 || m_files.size() >= m_limits.maxFiles
        || m_collectedBytes + qint64(info.st_size) > m_limits.maxBytes)
        return false;
    m_files.append(path);
    m_collectedBytes += qint64(info.st_size);
    return true;
}

bool Fingerprinter::collectFolder(const QByteArray &folder)
{
    DIR *directory = opendir(folder.constData());
    if (!directory)
        return fail("fingerprint", QStringLiteral("插件内容不可读"));
    // Closes the directory on every return. It stays open while inner folders are walked, so one
    // handle is held per nesting level.
    struct Close {
        DIR *d;
        ~Close() { closedir(d); }
    } close{directory};
    QList<QByteArray> folders;
    for (;;) {
        // readdir() returns null both at the end and on an error; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent *entry = readdir(directory);
        if (!entry) {
            if (errno != 0)
                return fail("fingerprint", QStringLiteral("插件内容不可读"));
            break;
        }
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (stopped())
            return false;
        // Folders count here too, so a tree of empty folders is also bounded.
        if (m_entries >= m_limits.maxEntries)
            return fail("fingerprint-limit", QStringLiteral("插件目录超过指纹扫描限制"));
        ++m_entries;
        // A name that is not UTF-8 cannot be named in the fingerprint.
        if (!validUtf8(name))
            return fail("fingerprint", QStringLiteral("插件内容不可读"));
        const QByteArray path = folder + '/' + name;
        struct stat info{};
        // lstat() describes a link itself; stat() would describe its target and let the scan leave
        // the folder.
        if (lstat(path.constData(), &info) != 0)
            return fail("fingerprint", QStringLiteral("插件内容不可读"));
        if (S_ISLNK(info.st_mode))
            return fail("fingerprint-limit", QStringLiteral("插件目录不允许符号链接或目录联接"));
        if (S_ISDIR(info.st_mode)) {
            folders.append(path);
            continue;
        }
        if (!accept(QString::fromUtf8(path), info))
            return fail("fingerprint-limit", QStringLiteral("插件目录超过指纹扫描限制"));
    }
    for (const QByteArray &inner : folders) {
        if (!collectFolder(inner))
            return false;
    }
    return true;
}

// Adds one file to the digest as name length, name, content size and content. The lengths keep the
// fields apart: a file "ab" holding "c" and a file "a" holding "bc" give different streams.
bool Fingerprinter::hashFile(QCryptographicHash &hash, const QString &path, const QString &name)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW makes the open fail if the file has been replaced by a link since it was
    // collected.
    const int descriptor = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return fail("fingerprint", QStringLiteral("插件内容不可读"));
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{descriptor};
    struct stat opened{};
    // The type is tested again on the open descriptor, because the path may lead to something else
    // by now.
    if (fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode))
        return fail("fingerprint", QStringLiteral("插件内容不可读"));
    const FileLook before = FileLook::of(opened);
    const qint64 size = qint64(opened.st_size);
    // Subtracting avoids an overflowing sum. With maxBytes 100 and 70 bytes already hashed, a file
    // of 30 passes and one of 31 fails.
    if (size < 0 || size > m_limits.maxBytes - m_result.bytes)
        return fail("fingerprint-limit", QStringLiteral("插件内容超过指纹扫描限制"));

    const QByteArray utf8 = name.toUtf8();
    appendBigEndian(hash, std::uint64_t(utf8.size()));
    hash.addData(utf8);
    appendBigEndian(hash, std::uint64_t(size));

    QByteArray &buffer = m_buffer;
    qint64 fileBytes = 0;
    for (;;) {
        if (stopped())
            return false;
        const ssize_t count = ::read(descriptor, buffer.data(), size_t(kChunkBytes));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return fail("fingerprint", QStringLiteral("读取插件内容失败"));
        }
        if (count == 0)
            break;
        m_result.bytes += count;
        fileBytes += count;
        // The size is already in the digest, so a growing file is stopped at its first surplus
        // byte, before that chunk is hashed.
        if (m_result.bytes > m_limits.maxBytes || fileBytes > size)
            return fail("fingerprint-limit", QStringLiteral("插件内容在扫描中增长"));
        hash.addData(QByteArrayView(buffer.constData(), count));
        if (m_afterChunk)
            m_afterChunk(path, fileBytes);
    }
    if (stopped())
        return false;
    struct stat now{};
    // Catches a file that ended early and a path that now leads to a different or modified file.
    if (fileBytes != size || lstat(native.constData(), &now) != 0 || S_ISLNK(now.st_mode)
        || !(FileLook::of(now) == before))
        return fail("fingerprint", QStringLiteral("插件内容在扫描中发生变化"));
    return true;
}

PluginFingerprint Fingerprinter::run(const QString &modulePath)
{
    if (stopped())
        return m_result;
    const QString module = QDir::cleanPath(QFileInfo(modulePath).absoluteFilePath());
    const QByteArray native = QFile::encodeName(module);
    struct stat info{};
    const bool exists = lstat(native.constData(), &info) == 0;
    const bool isFile = exists && S_ISREG(info.st_mode);
    const bool isFolder = exists && S_ISDIR(info.st_mode);
    if (isFile) {
        if (!accept(module, info)) {
            fail("fingerprint-limit", QStringLiteral("插件文件超过指纹扫描限制"));
            return m_result;
        }
    } else if (isFolder) {
        if (!collectFolder(native))
            return m_result;
    } else if (exists && S_ISLNK(info.st_mode)) {
        fail("fingerprint-limit", QStringLiteral("插件文件超过指纹扫描限制"));
        return m_result;
    } else {
        fail("fingerprint", QStringLiteral("插件内容不可读"));
        return m_result;
    }
    if (stopped())
        return m_result;
    // Reached by a folder without files, also when it contains other folders.
    if (m_files.isEmpty()) {
        fail("fingerprint", QStringLiteral("插件目录为空"));
        return m_result;
    }
    // QString's ordering compares UTF-16 code units, case-sensitively.
    std::sort(m_files.begin(), m_files.end());

    QCryptographicHash hash(QCryptographicHash::Sha256);
    // sizeof includes the terminating zero, which stays out of the hash.
    hash.addData(QByteArrayView(kDomainTag, sizeof kDomainTag - 1));
    appendBigEndian(hash, std::uint64_t(m_files.size()));
    // For the module "/p/a" the prefix has 5 characters, so "/p/a/x/y" is hashed as "x/y".
    const QString prefix = module + QLatin1Char('/');
    for (const QString &file : std::as_const(m_files)) {
        if (stopped())
            return m_result;
        // A single file gets a fixed name, so renaming it keeps its digest.
        const QString name = isFile ? QStringLiteral(".") : file.mid(prefix.size());
        if (!hashFile(hash, file, name))
            return m_result;
    }
    // Set only after every file has passed, which keeps the digest empty on failure.
    m_result.digest = hash.result().toHex();
    return m_result;
}

} // namespace

PluginFingerprint pluginFingerprint(const QString &modulePath, QDeadlineTimer deadline,
                                    const std::function<bool()> &cancelled, const FingerprintLimits &limits,
                                    const FingerprintChunkHook &afterChunk)
{
    Fingerprinter fingerprinter(deadline, cancelled, limits, afterChunk);
    return fingerprinter.run(modulePath);
}

PluginFingerprint pluginFingerprint(const QString &modulePath, QDeadlineTimer deadline, const std::atomic<bool> *cancel,
                                    const FingerprintLimits &limits, const FingerprintChunkHook &afterChunk)
{
    const std::function<bool()> cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    return pluginFingerprint(modulePath, deadline, cancelled, limits, afterChunk);
}

} // namespace zolv::plugins
