#include "core/session/packages/effect_package_resources.h"

#include <QtCore/qglobal.h>

#include <mutex>

// Q_INIT_RESOURCE has to be used outside any namespace.
static void initEffectPackageManifests()
{
    Q_INIT_RESOURCE(effect_package_manifests);
}

namespace zolv::session {

void ensureEffectPackageResources()
{
    static std::once_flag registered;
    std::call_once(registered, initEffectPackageManifests);
}

}  // namespace zolv::session
