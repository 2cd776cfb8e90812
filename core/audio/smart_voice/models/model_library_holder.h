#pragma once

#include "platform/host/verified_library.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace zolv::audio {

// One native model library and the model context made from it. Releasing the holder first hands
// the context to its destroy function, then unloads the library; a destroy function that throws
// ends the program, since the library's state is then unknown.
// Thread: made and released on a control thread; the context is used by the model runner's worker.
class ModelLibraryHolder {
public:
    using DestroyFunction = void (*)(void *context);

    // Loads only a library file whose SHA-256 equals expectedSha256Hex. Null with an English error
    // text otherwise.
    static std::unique_ptr<ModelLibraryHolder> load(const QString &path, const QByteArray &expectedSha256Hex,
                                                    QString &error);

    ~ModelLibraryHolder();
    ModelLibraryHolder(const ModelLibraryHolder &) = delete;
    ModelLibraryHolder &operator=(const ModelLibraryHolder &) = delete;

    void *resolve(const char *symbol) const;
    // The context and how to destroy it; both are kept until release.
    void adopt(void *context, DestroyFunction destroy);
    void *context() const { return m_context; }

private:
    explicit ModelLibraryHolder(std::unique_ptr<platform::host::VerifiedLibrary> library);

    std::unique_ptr<platform::host::VerifiedLibrary> m_library;
    void *m_context = nullptr;
    DestroyFunction m_destroy = nullptr;
};

} // namespace zolv::audio
