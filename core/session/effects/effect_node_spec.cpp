#include "core/session/effects/effect_node_spec.h"

#include "core/session/modules/native_module_instance.h"
#include "core/session/modules/prepared_plugin_worker.h"

namespace zolv::session {

void destroyEffectNodeSpec(EffectNodeSpec &spec)
{
    std::vector<ParameterEvent>().swap(spec.moduleEvents);
    spec.moduleReference.reset();
    spec.pluginReference.reset();
}

} // namespace zolv::session
