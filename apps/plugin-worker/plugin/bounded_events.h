#pragma once

#include "pluginterfaces/vst/ivstevents.h"

#include <QtGlobal>

#include <array>
#include <atomic>

// The events of one block: at most 128, embedded; a 129th sets the overflow flag. The host adds
// none (the input list stays empty); a plug-in may fill the output list. Its reference count never
// frees it. Audio thread (and the plug-in).
namespace zolv::plugin {

class BoundedEvents : public Steinberg::Vst::IEventList {
public:
    static constexpr Steinberg::int32 kCapacity = 128;

    BoundedEvents() = default;
    virtual ~BoundedEvents() = default;
    BoundedEvents(const BoundedEvents &) = delete;
    BoundedEvents &operator=(const BoundedEvents &) = delete;

    void clear();
    bool overflowed() const { return overflow_ != 0; }

    Steinberg::int32 PLUGIN_API getEventCount() override { return count_; }
    Steinberg::tresult PLUGIN_API getEvent(Steinberg::int32 index, Steinberg::Vst::Event &event) override;
    Steinberg::tresult PLUGIN_API addEvent(Steinberg::Vst::Event &event) override;

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID queryId, void **object) override;
    Steinberg::uint32 PLUGIN_API addRef() override;
    Steinberg::uint32 PLUGIN_API release() override;

private:
    std::array<Steinberg::Vst::Event, kCapacity> events_{};
    Steinberg::int32 count_ = 0;
    quint8 overflow_ = 0;
    std::atomic<Steinberg::uint32> references_{1};
};

} // namespace zolv::plugin
