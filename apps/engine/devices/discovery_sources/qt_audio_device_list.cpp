/*
 * Copies Qt's audio devices into the engine's own records and translates formats in both
 * directions. The lists are asked from Qt anew on each call and nothing is kept between calls. A
 * record's format question travels the other way: it is turned into a Qt format and put to the
 * device the record was made from.
 */
#include "apps/engine/devices/discovery_sources/qt_audio_device_list.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QMediaDevices>

namespace zolv::engine {
namespace {

SampleFormat sampleFormatOf(QAudioFormat::SampleFormat format)
{
    switch (format) {
    case QAudioFormat::UInt8:
        return SampleFormat::UInt8;
    case QAudioFormat::Int16:
        return SampleFormat::Int16;
    case QAudioFormat::Int32:
        return SampleFormat::Int32;
    case QAudioFormat::Float:
        return SampleFormat::Float;
    // Takes in Qt's own Unknown and any value not named above. A preferred format of 48000 Hz and
    // 2 channels with this sample format still fails DeviceFormat::isValid.
    default:
        return SampleFormat::Unknown;
    }
}

QAudioFormat::SampleFormat qtSampleFormatOf(SampleFormat format)
{
    switch (format) {
    case SampleFormat::UInt8:
        return QAudioFormat::UInt8;
    case SampleFormat::Int16:
        return QAudioFormat::Int16;
    case SampleFormat::Int32:
        return QAudioFormat::Int32;
    case SampleFormat::Float:
        return QAudioFormat::Float;
    // With no default label, a compiler can warn when an enumerator is added to SampleFormat but
    // not handled here.
    case SampleFormat::Unknown:
        break;
    }
    return QAudioFormat::Unknown;
}

} // namespace

QAudioFormat qtAudioFormat(const DeviceFormat &format)
{
    QAudioFormat qtFormat;
    qtFormat.setSampleRate(format.sampleRate);
    qtFormat.setChannelCount(format.channels);
    qtFormat.setSampleFormat(qtSampleFormatOf(format.sampleFormat));
    return qtFormat;
}

// The record may outlive the argument: supportsFormat captures its own QAudioDevice by value,
// which is cheap because that class is implicitly shared. Capturing the reference would leave it
// dangling once the caller's list is gone.
ListedAudioDevice listedAudioDevice(const QAudioDevice &device)
{
    ListedAudioDevice entry;
    entry.id = device.id();
    entry.description = device.description();
    entry.isDefault = device.isDefault();
    const QAudioFormat preferred = device.preferredFormat();
    entry.preferredFormat = {preferred.sampleRate(), preferred.channelCount(),
                             sampleFormatOf(preferred.sampleFormat())};
    // The channel configuration stays unset: only rate, count and sample format are asked.
    entry.supportsFormat = [device](const DeviceFormat &format) { return device.isFormatSupported(qtAudioFormat(format)); };
    return entry;
}

namespace {

QList<ListedAudioDevice> listed(const QList<QAudioDevice> &devices)
{
    QList<ListedAudioDevice> result;
    for (const QAudioDevice &device : devices)
        result.append(listedAudioDevice(device));
    return result;
}

} // namespace

QList<ListedAudioDevice> QtAudioDeviceList::audioInputs() const
{
    return listed(QMediaDevices::audioInputs());
}

QList<ListedAudioDevice> QtAudioDeviceList::audioOutputs() const
{
    return listed(QMediaDevices::audioOutputs());
}

} // namespace zolv::engine
