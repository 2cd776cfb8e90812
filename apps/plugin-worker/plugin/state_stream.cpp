/*
 * Gives a plug-in a growable byte buffer with one position shared by reads and writes. Bad
 * arguments to the stream calls go through refuse, whose violation flag no method here clears, so
 * one refusal outlasts later successes. A short read at the end is no violation.
 */
#include "apps/plugin-worker/plugin/state_stream.h"

#include <algorithm>
#include <cstring>

namespace zolv::plugin {

using namespace Steinberg;

StateStream::StateStream(const QByteArray &bytes, qint64 limit) : limit_(std::clamp<qint64>(limit, 0, kLimit))
{
    // Tests the limit as given, since clamping has already hidden an excess in limit_. A negative
    // limit becomes 0, so only empty bytes pass.
    if (limit > kLimit || bytes.size() > limit_)
        violation_ = 1;
    else
        bytes_ = bytes;
}

tresult StateStream::refuse()
{
    violation_ = 1;
    return kInvalidArgument;
}

tresult PLUGIN_API StateStream::read(void *buffer, int32 numBytes, int32 *numBytesRead)
{
    if (numBytesRead)
        *numBytesRead = 0;
    if (numBytes < 0 || (buffer == nullptr && numBytes != 0))
        return refuse();
    // A seek may have left the position past the end. With 4 bytes and position 10 the difference
    // is -6, so nothing is read and the answer is still kResultOk.
    const qint64 available = std::max<qint64>(0, bytes_.size() - position_);
    const qint64 count = std::min<qint64>(numBytes, available);
    if (count > 0)
        std::memcpy(buffer, bytes_.constData() + position_, static_cast<std::size_t>(count));
    position_ += count;
    if (numBytesRead)
        *numBytesRead = static_cast<int32>(count);
    return kResultOk;
}

tresult PLUGIN_API StateStream::write(void *buffer, int32 numBytes, int32 *numBytesWritten)
{
    if (numBytesWritten)
        *numBytesWritten = 0;
    if (numBytes < 0 || (buffer == nullptr && numBytes != 0) || position_ < 0 || position_ + numBytes > limit_)
        return refuse();
    const qint64 end = position_ + numBytes;
    // Fills a gap left by a seek with zeros: with 4 bytes stored and position 10, writing 2 grows
    // the buffer to 12 and bytes 4 to 9 stay zero.
    if (end > bytes_.size()) {
        const qsizetype oldSize = bytes_.size();
        bytes_.resize(end);
        std::memset(bytes_.data() + oldSize, 0, static_cast<std::size_t>(end - oldSize));
    }
    if (numBytes > 0)
        std::memcpy(bytes_.data() + position_, buffer, static_cast<std::size_t>(numBytes));
    position_ = end;
    if (numBytesWritten)
        *numBytesWritten = numBytes;
    return kResultOk;
}

tresult PLUGIN_API StateStream::seek(int64 offset, int32 mode, int64 *result)
{
    qint64 base = 0;
    switch (mode) {
    case kIBSeekSet:
        base = 0;
        break;
    case kIBSeekCur:
        base = position_;
        break;
    case kIBSeekEnd:
        base = bytes_.size();
        break;
    default:
        return refuse();
    }
    // Bounding the offset first keeps the sum below from overflowing on an extreme 64-bit value.
    if (offset < -limit_ || offset > limit_)
        return refuse();
    const qint64 target = base + offset;
    // The target may lie past the stored bytes, but not past the limit.
    if (target < 0 || target > limit_)
        return refuse();
    position_ = target;
    if (result)
        *result = position_;
    return kResultOk;
}

tresult PLUGIN_API StateStream::tell(int64 *position)
{
    if (!position)
        return refuse();
    *position = position_;
    return kResultOk;
}

tresult PLUGIN_API StateStream::queryInterface(const TUID queryId, void **object)
{
    if (!object)
        return kInvalidArgument;
    QUERY_INTERFACE(queryId, object, FUnknown::iid, IBStream)
    QUERY_INTERFACE(queryId, object, IBStream::iid, IBStream)
    *object = nullptr;
    return kNoInterface;
}

uint32 PLUGIN_API StateStream::addRef()
{
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32 PLUGIN_API StateStream::release()
{
    const uint32 remaining = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0)
        delete this;
    return remaining;
}

} // namespace zolv::plugin
