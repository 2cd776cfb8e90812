#pragma once

#include "apps/plugin-worker/plugin/parameter_edit.h"

#include "pluginterfaces/vst/ivstparameterchanges.h"

#include <array>

// The points of one parameter within one block, at most 128, kept in ascending order of sample
// offset with no two at one offset. Fixed capacity: adding a point never allocates. Lives embedded
// in its BoundedChanges; its reference count never frees it. Audio thread (and the plug-in).
namespace zolv::plugin {

class ParameterQueue : public Steinberg::Vst::IParamValueQueue {
public:
    static constexpr Steinberg::int32 kCapacity = 128;

    ParameterQueue() = default;
    virtual ~ParameterQueue() = default;
    ParameterQueue(const ParameterQueue &) = delete;
    ParameterQueue &operator=(const ParameterQueue &) = delete;

    // Makes the queue the empty queue of `id`.
    void reset(Steinberg::Vst::ParamID id);
    bool failed() const { return failed_ != 0; }

    Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return id_; }
    Steinberg::int32 PLUGIN_API getPointCount() override { return count_; }
    Steinberg::tresult PLUGIN_API getPoint(Steinberg::int32 index, Steinberg::int32 &sampleOffset,
                                           Steinberg::Vst::ParamValue &value) override;
    Steinberg::tresult PLUGIN_API addPoint(Steinberg::int32 sampleOffset, Steinberg::Vst::ParamValue value,
                                           Steinberg::int32 &index) override;

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID queryId, void **object) override;
    Steinberg::uint32 PLUGIN_API addRef() override;
    Steinberg::uint32 PLUGIN_API release() override;

private:
    Steinberg::Vst::ParamID id_ = 0;
    Steinberg::int32 count_ = 0;
    quint8 failed_ = 0;
    std::array<ParameterEdit, kCapacity> points_{};
    std::atomic<Steinberg::uint32> references_{1};
};

} // namespace zolv::plugin
