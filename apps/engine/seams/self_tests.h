#pragma once

namespace zolv::engine {

// The engine's contract self-tests run by the self-test modes.
class SelfTests
{
public:
    virtual ~SelfTests() = default;
    virtual bool runSceneSettingsContract() = 0;
    virtual bool runRoutingSafetyContract() = 0;
    virtual bool runEnginePanelContract() = 0;
};

} // namespace zolv::engine
