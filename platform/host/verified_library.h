#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace zolv::platform::host {

// A native library loaded only when its file's SHA-256 equals the digest the caller supplies. The
// verified bytes themselves are what gets loaded (from a sealed in-memory copy), so the file
// cannot be swapped between the check and the load. Unloaded when the object is destroyed.
//
// Thread use: load and destruction on a control thread; resolved symbols may be called from any
// thread the library allows.
class VerifiedLibrary
{
public:
    // expectedSha256Hex: 64 hexadecimal digits (either case). Null with an English error text when
    // the digest is malformed, the file cannot be read, the digest differs or loading fails.
    static std::unique_ptr<VerifiedLibrary> load(const QString &path, const QByteArray &expectedSha256Hex,
                                                 QString &error);

    ~VerifiedLibrary();
    VerifiedLibrary(const VerifiedLibrary &) = delete;
    VerifiedLibrary &operator=(const VerifiedLibrary &) = delete;

    // Null when the library has no such symbol.
    void *resolve(const char *symbol) const;

private:
    explicit VerifiedLibrary(void *handle);

    void *m_handle;
};

} // namespace zolv::platform::host
