#pragma once

#include "apps/plugin-worker/plugin/parameter_queue.h"

// The parameter changes of one block: at most 128 parameter queues, embedded. Adding a queue never
// allocates; a 129th sets the overflow flag. Lives embedded in the hosted plug-in; its reference
// count never frees it. Audio thread (and the plug-in).
namespace zolv::plugin {

class BoundedChanges : public Steinberg::Vst::IParameterChanges {
public:
    static constexpr Steinberg::int32 kCapacity = 128;

    BoundedChanges() = default;
    virtual ~BoundedChanges() = default;
    BoundedChanges(const BoundedChanges &) = delete;
    BoundedChanges &operator=(const BoundedChanges &) = delete;

    // No queue in use, overflow flag clear.
    void clear();
    bool overflowed() const { return overflow_ != 0; }
    // Whether a queue in use has its failure flag set.
    bool anyQueueFailed() const;
    // The queue in use at `index` (0 .. count − 1), without a reference.
    ParameterQueue &queue(Steinberg::int32 index) { return queues_[static_cast<std::size_t>(index)]; }

    Steinberg::int32 PLUGIN_API getParameterCount() override { return count_; }
    Steinberg::Vst::IParamValueQueue *PLUGIN_API getParameterData(Steinberg::int32 index) override;
    Steinberg::Vst::IParamValueQueue *PLUGIN_API addParameterData(const Steinberg::Vst::ParamID &id,
                                                                  Steinberg::int32 &index) override;

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID queryId, void **object) override;
    Steinberg::uint32 PLUGIN_API addRef() override;
    Steinberg::uint32 PLUGIN_API release() override;

private:
    std::array<ParameterQueue, kCapacity> queues_;
    Steinberg::int32 count_ = 0;
    quint8 overflow_ = 0;
    std::atomic<Steinberg::uint32> references_{1};
};

} // namespace zolv::plugin
