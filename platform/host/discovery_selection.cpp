/*
 * Moves one atomic state on from nothing selected, either to product in a single step or through
 * installing to installed, and counts how each discovery call was answered. Both paths start from
 * the unselected value, so the first compare-exchange to succeed decides.
 */
#include "platform/host/discovery_selection.h"

namespace zolv::platform::host {

bool DiscoverySelection::regressionDiscoveryInstalled()
{
    quint32 expected = NothingSelected;
    // A failed exchange only means the state was already decided, so its result is ignored.
    m_state.compare_exchange_strong(expected, ProductSelected);
    const quint32 state = m_state.load(std::memory_order_acquire);
    if (state == RegressionInstalling)
        qFatal("Regression discovery installation raced product construction");
    if (state == RegressionInstalled) {
        m_regressionSelections.fetch_add(1);
        return true;
    }
    m_realSelections.fetch_add(1);
    return false;
}

bool DiscoverySelection::beginRegressionInstall()
{
    quint32 expected = NothingSelected;
    return m_state.compare_exchange_strong(expected, RegressionInstalling);
}

void DiscoverySelection::completeRegressionInstall()
{
    // Call only after beginRegressionInstall returned true: this store does not check the earlier
    // state.
    m_state.store(RegressionInstalled, std::memory_order_release);
}

quint32 DiscoverySelection::state() const
{
    return m_state.load();
}

quint32 DiscoverySelection::realDiscoverySelections() const
{
    return m_realSelections.load();
}

quint32 DiscoverySelection::regressionDiscoverySelections() const
{
    return m_regressionSelections.load();
}

DiscoverySelection &processDiscoverySelection()
{
    static DiscoverySelection selection;
    return selection;
}

bool regressionDiscoveryInstalled()
{
    return processDiscoverySelection().regressionDiscoveryInstalled();
}

} // namespace zolv::platform::host
