/*
 * Checks a caller's options before a worker is started and writes the JSON document that
 * initializes it. The two steps are separate: initializeMessage does no checking of its own, so
 * checkPrepareOptions has to pass first. Strings are escaped on the way into the document, while
 * the state is inserted as JSON text as it stands.
 */
#include "plugins/isolation/prepare_options.h"

#include <atomic>
#include <cmath>

namespace zolv::plugins {

// The first failed check decides the message, and an empty result means accepted. Sizes come
// first, so the loops below run over a class id of exactly 32 bytes and at most
// kMaxInitialParameters entries.
QString checkPrepareOptions(const PrepareOptions &options)
{
    const bool inRange = options.sampleRate >= 8000 && options.sampleRate <= 96000 && options.maxBurstFrames >= 1
        && options.maxBurstFrames <= 1024 && options.quantumFrames >= 16 && options.quantumFrames <= 512
        && options.controlTimeoutMs >= 50 && options.controlTimeoutMs <= 60000 && !options.modulePath.isEmpty()
        && !options.modulePath.contains('\0') && options.modulePath.size() <= kMaxModulePathBytes
        && options.classId.size() == 32 && options.state.size() <= kMaxStateBytes;
    if (!inRange)
        return QStringLiteral("插件隔离准备选项无效，已拒绝启动");
    for (const char c : options.classId) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return QStringLiteral("VST3 稳定类型标识无效，已拒绝启动");
    }
    if (options.initialParameters.size() > kMaxInitialParameters)
        return QStringLiteral("插件初始参数数量超限，已拒绝启动");
    for (const InitialParameter &parameter : options.initialParameters) {
        // The finite test is needed beside the range test: NaN compares false with both bounds and
        // would pass them.
        if (!std::isfinite(parameter.value) || parameter.value < 0.0 || parameter.value > 1.0)
            return QStringLiteral("插件初始参数值无效，已拒绝启动");
    }
    // The caller's byte, written by its own thread.
    if (options.cancelFlag
        && (std::atomic_ref<std::uint8_t>(*const_cast<std::uint8_t *>(options.cancelFlag)).load(std::memory_order_acquire) & 1u) != 0)
        return QStringLiteral("插件准备已取消");
    return {};
}

QByteArray jsonStringLiteral(const QByteArray &bytes)
{
    static const char digits[] = "0123456789abcdef";
    QByteArray literal;
    literal.reserve(bytes.size() + 2);
    literal.append('"');
    for (const char c : bytes) {
        // Unsigned first, because where char is signed a UTF-8 byte such as 0xC3 is negative and
        // would be taken for a control byte.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            literal.append('\\');
            literal.append(c);
        } else if (byte < 32) {
            literal.append("\\u00");
            literal.append(digits[byte >> 4]);
            literal.append(digits[byte & 15]);
        } else {
            literal.append(c);
        }
    }
    literal.append('"');
    return literal;
}

QByteArray initializeMessage(const PrepareOptions &options)
{
    QByteArray message;
    // Room for the fixed keys and numbers too; escapes that need more only make the array grow.
    message.reserve(options.state.size() + options.modulePath.size() + 160);
    message.append("{\"module\":").append(jsonStringLiteral(options.modulePath));
    message.append(",\"classId\":").append(jsonStringLiteral(options.classId));
    message.append(",\"sampleRate\":").append(QByteArray::number(options.sampleRate));
    message.append(",\"quantum\":").append(QByteArray::number(options.quantumFrames));
    message.append(",\"sidechain\":").append(options.sidechain ? "true" : "false");
    // An empty state becomes null, since nothing after the colon would break the document. Initial
    // parameters are not part of this message.
    message.append(",\"state\":").append(options.state.isEmpty() ? QByteArray("null") : options.state);
    message.append('}');
    return message;
}

} // namespace zolv::plugins
