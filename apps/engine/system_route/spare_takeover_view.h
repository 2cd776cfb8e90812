#pragma once

#include "apps/engine/seams/system_route_takeover.h"
#include "apps/engine/system_route/spare_output_takeover.h"

#include <memory>

namespace zolv::engine {

// The spare-output takeover as the automatic system source sees it through the takeover seam. It
// reads the Runtime's takeover through its owning pointer, since the system source is bound before
// the guardian clients and the takeover exist; until then it reports no spare.
//
// Thread use: the Runtime's main thread only.
class SpareTakeoverView : public SystemRouteTakeover
{
public:
    explicit SpareTakeoverView(const std::unique_ptr<SpareOutputTakeover> &spare) : m_spare(spare) {}

    bool holdsSystemRoute(std::uint64_t audioStopGeneration) const override
    {
        Q_UNUSED(audioStopGeneration);
        return m_spare && m_spare->releasing();
    }
    QString mutedSpareOutputId() const override { return m_spare ? m_spare->mutedSpareOutputId() : QString(); }
    bool spareGuarded() const override { return m_spare && m_spare->spareGuarded(); }
    bool ownsDefaultPlayback() const override { return m_spare && m_spare->ownsDefaultPlayback(); }

private:
    const std::unique_ptr<SpareOutputTakeover> &m_spare;
};

} // namespace zolv::engine
