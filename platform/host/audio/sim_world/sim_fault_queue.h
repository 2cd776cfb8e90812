#pragma once

#include "platform/host/vocabulary/hresult.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zolv::platform::host {

// Faults a test queued per kind of call: the next `count` calls of a kind (on one endpoint, or on
// any when the endpoint id is empty) fail with the given HRESULT. Not locked: its owner locks.
template <std::size_t Kinds>
class SimFaultQueue
{
public:
    void add(std::size_t kind, HRESULT hr, int count, std::u16string_view endpointId)
    {
        if (kind < Kinds && count > 0)
            m_faults[kind].push_back(Fault{std::u16string(endpointId), hr, count});
    }

    // The pending fault of a call, else S_OK.
    HRESULT take(std::size_t kind, std::u16string_view endpointId)
    {
        auto &faults = m_faults[kind];
        for (auto fault = faults.begin(); fault != faults.end(); ++fault) {
            if (!fault->endpointId.empty() && fault->endpointId != endpointId)
                continue;
            const HRESULT hr = fault->hr;
            if (--fault->count <= 0)
                faults.erase(fault);
            return hr;
        }
        return S_OK;
    }

private:
    struct Fault {
        std::u16string endpointId;
        HRESULT hr = 0;
        int count = 0;
    };
    std::array<std::vector<Fault>, Kinds> m_faults;
};

} // namespace zolv::platform::host
