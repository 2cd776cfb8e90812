/*
 * Reads an edit controller for the scan: its parameter list as JSON, and whether it offers an
 * editor that can be embedded through X11. Parameter data breaking a limit throws and discards the
 * whole list, while a missing editor is an ordinary false.
 */
#include "apps/plugin-worker/scan/controller_json.h"

#include "apps/plugin-worker/hosting/sdk_text.h"
#include "apps/plugin-worker/scan/scan_limits.h"

#include "pluginterfaces/base/smartpointer.h"
#include "pluginterfaces/gui/iplugview.h"

#include <QJsonObject>

#include <cmath>
#include <iterator>

namespace zolv::plugin::scan {

using namespace Steinberg;

QJsonArray parametersToJson(Vst::IEditController *controller)
{
    // A negative count turns into a huge unsigned one, so -1 fails the limit check instead of
    // passing as an empty list.
    const auto count = static_cast<uint32>(controller->getParameterCount());
    if (count > kMaxParameters)
        throw ScanLimitBroken(kInvalidParameterCountText);
    QJsonArray parameters;
    for (uint32 index = 0; index < count; ++index) {
        Vst::ParameterInfo info{};
        if (controller->getParameterInfo(static_cast<int32>(index), info) != kResultOk)
            throw ScanLimitBroken(kInvalidParameterInformationText);
        const double defaultValue = info.defaultNormalizedValue;
        // The finiteness test is needed because NaN compares false against both bounds and would
        // otherwise slip through.
        if (!std::isfinite(defaultValue) || defaultValue < 0.0 || defaultValue > 1.0)
            throw ScanLimitBroken(kInvalidDefaultValueText);
        parameters.append(QJsonObject{
            {QStringLiteral("id"), static_cast<qint64>(info.id)},
            {QStringLiteral("title"), hosting::textFromUtf16(info.title, std::size(info.title))},
            {QStringLiteral("shortTitle"), hosting::textFromUtf16(info.shortTitle, std::size(info.shortTitle))},
            {QStringLiteral("unit"), hosting::textFromUtf16(info.units, std::size(info.units))},
            {QStringLiteral("steps"), static_cast<qint64>(info.stepCount)},
            {QStringLiteral("default"), defaultValue},
            {QStringLiteral("automatable"), (info.flags & Vst::ParameterInfo::kCanAutomate) != 0},
            {QStringLiteral("readOnly"), (info.flags & Vst::ParameterInfo::kIsReadOnly) != 0},
            {QStringLiteral("bypass"), (info.flags & Vst::ParameterInfo::kIsBypass) != 0},
        });
    }
    return parameters;
}

bool hasNativeEditor(Vst::IEditController *controller)
{
    // createView hands over a reference, which owned takes without adding another, so the view is
    // released on return. It may be null, and it is never attached to a window.
    const IPtr<IPlugView> view = owned(controller->createView(Vst::ViewType::kEditor));
    return view && view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) == kResultTrue;
}

} // namespace zolv::plugin::scan
