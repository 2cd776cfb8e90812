#pragma once

#include <QtGlobal>

#include <atomic>

namespace zolv::platform::host {

// The latch that keeps the product (real) device discovery and the fixture ("regression") discovery
// of isolated self-tests from being mixed in one process: the first discovery entry point, or the
// isolation install, decides for the life of the process.
//
// Thread use: any thread; every member is atomic.
class DiscoverySelection
{
public:
    enum State : quint32 {
        NothingSelected = 0,
        ProductSelected = 1,
        RegressionInstalling = 2,
        RegressionInstalled = 3,
    };

    // Called first by every product discovery entry point. Selects the product discovery when nothing
    // is selected yet; true exactly when the fixture discovery is installed. Ends the process when the
    // fixture discovery is being installed at the same time.
    bool regressionDiscoveryInstalled();

    // The isolation install: from nothing selected to installing (false when anything was selected),
    // then to installed.
    bool beginRegressionInstall();
    void completeRegressionInstall();

    quint32 state() const;
    quint32 realDiscoverySelections() const;
    quint32 regressionDiscoverySelections() const;

private:
    std::atomic<quint32> m_state{NothingSelected};
    std::atomic<quint32> m_realSelections{0};
    std::atomic<quint32> m_regressionSelections{0};
};

// The process-wide latch and its entry-point shorthand.
DiscoverySelection &processDiscoverySelection();
bool regressionDiscoveryInstalled();

} // namespace zolv::platform::host
