/*
 * Ties the life of the engine record to its handle: the handle that made the record stops and
 * deletes it, while borrowed and moved-from handles leave it alone.
 */
#include "core/audio/engine/wasapi_audio.h"

#include "core/audio/engine/engine_data.h"

namespace zolv::engine {

WasapiAudio::WasapiAudio(std::uint8_t *safetyMuteLatch, std::shared_ptr<AudioOwnershipWord> ownerWord,
                         std::shared_ptr<AudioStopContext> preparationCancel, std::uint64_t ownerId,
                         platform::host::Services &services)
{
    auto data = std::make_unique<Data>(safetyMuteLatch, services);
    data->ownerWord = std::move(ownerWord);
    data->preparationCancel = std::move(preparationCancel);
    data->ownerState = std::make_unique<AudioOwnerState>();
    data->ownerState->ownerId = ownerId;
    data->ownerState->generation = kEngineOwnerGeneration;
    // Released last, so that an exception in an earlier step still frees the record.
    m_data = data.release();
}

WasapiAudio::WasapiAudio(Data *borrowed)
    : m_data(borrowed)
    , m_owned(false)
{
}

WasapiAudio::WasapiAudio(WasapiAudio &&other) noexcept
    : m_data(other.m_data)
    , m_owned(other.m_owned)
{
    // The null pointer makes the other handle's destructor do nothing; stop and data must not be
    // called on it any more.
    other.m_data = nullptr;
}

WasapiAudio WasapiAudio::borrow(Data &data)
{
    return WasapiAudio(&data);
}

WasapiAudio::~WasapiAudio()
{
    // A borrowed record is stopped and deleted by its owner.
    if (!m_data || !m_owned)
        return;
    // The threads use the record, so they must end before it is deleted.
    m_data->stop();
    delete m_data;
}

void WasapiAudio::stop()
{
    m_data->stop();
}

} // namespace zolv::engine
