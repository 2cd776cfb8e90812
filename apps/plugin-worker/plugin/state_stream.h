#pragma once

#include "pluginterfaces/base/ibstream.h"

#include <QByteArray>

#include <atomic>

// A plug-in's state as a stream over bytes, with a hard limit of at most 16 MiB. Every call whose
// arguments the stream refuses sets the violation flag; the caller fails its whole operation when
// the flag is set after the plug-in's call, whatever the plug-in answered. Reference-counted (the
// creator's reference counts); main thread.
namespace zolv::plugin {

class StateStream : public Steinberg::IBStream {
public:
    static constexpr qint64 kLimit = 16 * 1024 * 1024;

    // Bytes to read from and a limit, clamped to 0..16 MiB; a limit above 16 MiB, or more bytes
    // than the limit, sets the violation flag and empties the stream.
    StateStream(const QByteArray &bytes, qint64 limit);
    virtual ~StateStream() = default;
    StateStream(const StateStream &) = delete;
    StateStream &operator=(const StateStream &) = delete;

    const QByteArray &bytes() const { return bytes_; }
    qint64 position() const { return position_; }
    bool violated() const { return violation_ != 0; }
    void rewind() { position_ = 0; }

    Steinberg::tresult PLUGIN_API read(void *buffer, Steinberg::int32 numBytes, Steinberg::int32 *numBytesRead) override;
    Steinberg::tresult PLUGIN_API write(void *buffer, Steinberg::int32 numBytes,
                                        Steinberg::int32 *numBytesWritten) override;
    Steinberg::tresult PLUGIN_API seek(Steinberg::int64 offset, Steinberg::int32 mode,
                                       Steinberg::int64 *result) override;
    Steinberg::tresult PLUGIN_API tell(Steinberg::int64 *position) override;

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID queryId, void **object) override;
    Steinberg::uint32 PLUGIN_API addRef() override;
    Steinberg::uint32 PLUGIN_API release() override;

private:
    Steinberg::tresult refuse();

    QByteArray bytes_;
    qint64 position_ = 0;
    quint8 violation_ = 0;
    qint64 limit_ = 0;
    std::atomic<Steinberg::uint32> references_{1};
};

} // namespace zolv::plugin
