// Device opening handed off the control thread. A binding change that needs a new device refuses
// while its caller defers the opening, and leaves the new paths, made and configured as the change
// would have started them, for the caller to open elsewhere. The caller offers the opened paths
// back and runs the change again, which then takes them instead of opening its own.

#include "core/audio/engine/bindings/input_bindings.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/wasapi_audio.h"

#include <algorithm>

namespace zolv::engine {

namespace {


bool sameOutput(const OutputPath &offered, const OutputPath &wanted)
{
    return offered.bindingId == wanted.bindingId && offered.leftChannel == wanted.leftChannel
        && offered.rightChannel == wanted.rightChannel && offered.requestedMode == wanted.requestedMode
        && offered.mode == wanted.mode && offered.ultraLowRequested == wanted.ultraLowRequested
        && offered.monitorRole.load() == wanted.monitorRole.load();
}

bool sameInput(const InputPath &offered, const InputPath &wanted)
{
    return offered.endpointId == wanted.endpointId && offered.mode == wanted.mode
        && offered.ultraLowRequested == wanted.ultraLowRequested;
}

} // namespace

const QString WasapiAudio::kDeferredOpeningRefusal = QStringLiteral("输出或输入设备正在后台打开");

std::shared_ptr<OutputPath> WasapiAudio::Data::obtainOutputPath(std::shared_ptr<OutputPath> fresh, bool &deferred)
{
    // An offered path stays on the list until the caller takes the unused ones back: a change that
    // is refused after taking it must find it again when it runs once more.
    for (const std::shared_ptr<OutputPath> &offered : offeredPaths.outputs)
        if (offered && sameOutput(*offered, *fresh))
            return offered;
    if (deferringDeviceOpening) {
        if (!deferredOpening)
            deferredOpening = std::make_shared<DeferredPathOpening>();
        deferredOpening->outputs.push_back(std::move(fresh));
        deferred = true;
        return nullptr;
    }
    fresh->start(services, *endpointDevices);
    return fresh;
}

bool WasapiAudio::Data::obtainInputPath(std::shared_ptr<InputPath> &path, bool &deferred, QString &error)
{
    const auto offered = std::find_if(offeredPaths.inputs.begin(), offeredPaths.inputs.end(),
                                      [&](const std::shared_ptr<InputPath> &candidate) {
                                          return candidate && sameInput(*candidate, *path);
                                      });
    if (offered != offeredPaths.inputs.end()) {
        path = *offered;
    } else if (deferringDeviceOpening) {
        if (!deferredOpening)
            deferredOpening = std::make_shared<DeferredPathOpening>();
        deferredOpening->inputs.push_back(path);
        deferred = true;
        return true;
    } else if (!path->running.load()) {
        path->start(services, *endpointDevices);
    }
    if (path->running.load())
        return true;
    error = inputPathStartFailure(*path);
    return false;
}

void WasapiAudio::setDeferringDeviceOpening(bool deferring)
{
    m_data->deferringDeviceOpening = deferring;
}

std::shared_ptr<DeferredPathOpening> WasapiAudio::takeDeferredOpening()
{
    Data &data = *m_data;
    std::shared_ptr<DeferredPathOpening> opening = std::move(data.deferredOpening);
    if (opening) {
        opening->services = &data.services;
        opening->devices = data.endpointDevices;
    }
    return opening;
}

bool WasapiAudio::openDeferredPaths(DeferredPathOpening &opening)
{
    if (!opening.services || !opening.devices)
        return false;
    bool opened = true;
    for (const std::shared_ptr<OutputPath> &path : opening.outputs)
        opened = path->start(*opening.services, *opening.devices) && opened;
    for (const std::shared_ptr<InputPath> &path : opening.inputs)
        opened = (path->running.load() || path->start(*opening.services, *opening.devices)) && opened;
    return opened;
}

void WasapiAudio::offerOpenedPaths(const DeferredPathOpening &opening)
{
    DeferredPathOpening &offered = m_data->offeredPaths;
    offered.outputs.insert(offered.outputs.end(), opening.outputs.begin(), opening.outputs.end());
    offered.inputs.insert(offered.inputs.end(), opening.inputs.begin(), opening.inputs.end());
}

std::shared_ptr<DeferredPathOpening> WasapiAudio::takeUnusedOpenedPaths()
{
    DeferredPathOpening &offered = m_data->offeredPaths;
    auto unused = std::make_shared<DeferredPathOpening>();
    // A path some plan took is held there as well; only the list holds the others.
    for (std::shared_ptr<OutputPath> &path : offered.outputs)
        if (path && path.use_count() == 1)
            unused->outputs.push_back(std::move(path));
    for (std::shared_ptr<InputPath> &path : offered.inputs)
        if (path && path.use_count() == 1)
            unused->inputs.push_back(std::move(path));
    offered.outputs.clear();
    offered.inputs.clear();
    return unused->empty() ? nullptr : unused;
}

} // namespace zolv::engine
