/*
 * Loads a library through VerifiedLibrary, looks up its symbols and keeps one context, which the
 * destructor passes to its destroy function before the library is released.
 */
#include "core/audio/smart_voice/models/model_library_holder.h"

namespace zolv::audio {

std::unique_ptr<ModelLibraryHolder> ModelLibraryHolder::load(const QString &path, const QByteArray &expectedSha256Hex,
                                                             QString &error)
{
    auto library = platform::host::VerifiedLibrary::load(path, expectedSha256Hex, error);
    if (!library)
        return nullptr;
    return std::unique_ptr<ModelLibraryHolder>(new ModelLibraryHolder(std::move(library)));
}

ModelLibraryHolder::ModelLibraryHolder(std::unique_ptr<platform::host::VerifiedLibrary> library)
    : m_library(std::move(library))
{
}

ModelLibraryHolder::~ModelLibraryHolder()
{
    // A destructor is noexcept: an exception from the destroy function terminates.
    if (m_context != nullptr && m_destroy != nullptr)
        m_destroy(m_context);
    // Must follow the destroy call, whose code may live in this library.
    m_library.reset();
}

void *ModelLibraryHolder::resolve(const char *symbol) const
{
    return m_library->resolve(symbol);
}

// If either argument is null, the destructor skips the destroy call.
void ModelLibraryHolder::adopt(void *context, DestroyFunction destroy)
{
    m_context = context;
    m_destroy = destroy;
}

} // namespace zolv::audio
