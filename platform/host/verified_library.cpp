/*
 * Loads a shared library from memory after checking its SHA-256. The file is read once, and that
 * one buffer is both hashed and copied into a sealed memory file, which dlopen() then opens
 * through its /proc path. Each failure sets the error text and returns null, so an existing object
 * holds a non-null handle until its destructor closes it.
 */
#include "platform/host/verified_library.h"

#include <QCryptographicHash>
#include <QFile>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zolv::platform::host {

namespace {

constexpr int kSha256HexDigits = 64;

bool isSha256Hex(const QByteArray &digest)
{
    if (digest.size() != kSha256HexDigits)
        return false;
    for (const char c : digest) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

// A sealed anonymous file holding exactly `bytes`; -1 on failure.
int sealedCopy(const QByteArray &bytes)
{
    // Without MFD_ALLOW_SEALING the later F_ADD_SEALS would fail.
    const int fd = memfd_create("zolv-verified-library", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    qsizetype written = 0;
    while (written < bytes.size()) {
        // write() may accept fewer bytes than asked, so the loop continues from the count already
        // written.
        const ssize_t result = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (result < 0) {
            ::close(fd);
            return -1;
        }
        written += result;
    }
    // Fixes size and content; F_SEAL_SEAL also bars any later change to the set of seals.
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::unique_ptr<VerifiedLibrary> VerifiedLibrary::load(const QString &path, const QByteArray &expectedSha256Hex,
                                                       QString &error)
{
    if (!isSha256Hex(expectedSha256Hex)) {
        error = QStringLiteral("Library digest missing or malformed");
        return nullptr;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("Library file cannot be read: %1").arg(path);
        return nullptr;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    const QByteArray actual = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    // toHex() yields lower-case digits, so an upper-case expected digest is lowered before
    // comparing.
    if (actual != expectedSha256Hex.toLower()) {
        error = QStringLiteral("Library digest mismatch: %1").arg(path);
        return nullptr;
    }

    const int fd = sealedCopy(bytes);
    if (fd < 0) {
        error = QStringLiteral("Library copy failed: %1").arg(path);
        return nullptr;
    }
    const QByteArray loadPath = QByteArrayLiteral("/proc/self/fd/") + QByteArray::number(fd);
    // The descriptor must stay open until dlopen() returns, since the path names it; the mappings
    // made then outlive its closing.
    void *handle = dlopen(loadPath.constData(), RTLD_NOW | RTLD_LOCAL);
    ::close(fd);
    if (handle == nullptr) {
        const char *reason = dlerror();
        error = QStringLiteral("Library cannot be loaded: %1").arg(QString::fromLocal8Bit(reason ? reason : ""));
        return nullptr;
    }
    error.clear();
    return std::unique_ptr<VerifiedLibrary>(new VerifiedLibrary(handle));
}

VerifiedLibrary::VerifiedLibrary(void *handle) : m_handle(handle) {}

VerifiedLibrary::~VerifiedLibrary()
{
    // Pointers obtained from resolve() must not be used after this.
    dlclose(m_handle);
}

void *VerifiedLibrary::resolve(const char *symbol) const
{
    return dlsym(m_handle, symbol);
}

} // namespace zolv::platform::host
