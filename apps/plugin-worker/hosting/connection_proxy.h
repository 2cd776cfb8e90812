#pragma once

#include "pluginterfaces/vst/ivstmessage.h"

#include <atomic>

// One end of the connection between a plug-in's component and its controller: it stands in for
// the other side towards its source, so that the host sits between the two, and forwards every
// message the source sends to the side it was connected to. Reference-counted; main thread.
namespace zolv::plugin::hosting {

class ConnectionProxy : public Steinberg::Vst::IConnectionPoint {
public:
    explicit ConnectionProxy(Steinberg::Vst::IConnectionPoint *source);
    virtual ~ConnectionProxy();
    ConnectionProxy(const ConnectionProxy &) = delete;
    ConnectionProxy &operator=(const ConnectionProxy &) = delete;

    // Connects the source to this proxy and this proxy to `destination`.
    Steinberg::tresult PLUGIN_API connect(Steinberg::Vst::IConnectionPoint *destination) override;
    Steinberg::tresult PLUGIN_API disconnect(Steinberg::Vst::IConnectionPoint *destination) override;
    Steinberg::tresult PLUGIN_API notify(Steinberg::Vst::IMessage *message) override;

    // Disconnects the source from this proxy and drops both sides.
    bool disconnect();

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID queryId, void **object) override;
    Steinberg::uint32 PLUGIN_API addRef() override;
    Steinberg::uint32 PLUGIN_API release() override;

private:
    std::atomic<Steinberg::uint32> references_{1};
    Steinberg::IPtr<Steinberg::Vst::IConnectionPoint> source_;
    Steinberg::IPtr<Steinberg::Vst::IConnectionPoint> destination_;
};

} // namespace zolv::plugin::hosting
