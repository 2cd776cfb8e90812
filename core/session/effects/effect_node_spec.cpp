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

EffectNodeSpec &initProcessingParameters(EffectNodeSpec &spec)
{
    // A default record owns no storage, so moving it in allocates nothing and frees what `spec` held.
    spec = EffectNodeSpec{};
    return spec;
}

} // namespace zolv::session
