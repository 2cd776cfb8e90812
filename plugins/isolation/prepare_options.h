#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <memory>

namespace zolv::plugins {

struct InitialParameter {
    quint32 id = 0;
    double value = 0.0; // normalised, 0 to 1
};

// What the caller asks of one isolated plug-in instance.
struct PrepareOptions {
    QByteArray workerPath; // UTF-8
    QByteArray modulePath; // UTF-8, 1 to 32768 bytes, no zero byte
    QByteArray classId;    // 32 hexadecimal digits
    QByteArray state;      // JSON text, empty for none; at most 50,266,112 bytes
    QList<InitialParameter> initialParameters; // at most 16384
    quint32 sampleRate = 48000;
    quint32 maxBurstFrames = 512;
    quint32 quantumFrames = 128;
    quint32 controlTimeoutMs = 15000;
    bool sidechain = false;
    const std::uint8_t *cancelFlag = nullptr; // bit 0: the caller cancelled
    std::shared_ptr<std::uint8_t> faultFlag;  // set to 1 when a fault is recorded
};

inline constexpr qsizetype kMaxModulePathBytes = 32768;
inline constexpr qsizetype kMaxStateBytes = 50266112; // 48 MiB less 64 KiB
inline constexpr qsizetype kMaxInitialParameters = 16384;

// The checks made before anything starts: the refusal's text, or an empty text.
QString checkPrepareOptions(const PrepareOptions &options);

// A JSON string literal of the bytes: quote and backslash escaped, bytes below 32 as \u00xx, every
// other byte (UTF-8 sequences and 127 included) copied unchanged.
QByteArray jsonStringLiteral(const QByteArray &bytes);

// The initialize request's compact document.
QByteArray initializeMessage(const PrepareOptions &options);

} // namespace zolv::plugins
