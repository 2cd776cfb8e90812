/*
 * Builds minimal module headers and worker-result JSON as input for the scan tests. The header
 * builders start from a zero-filled array of fixed size and set single fields through the put
 * helpers at fixed offsets, so a field that is not set reads as zero. Tests store the bytes with
 * writeFile and pass the JSON objects on directly; no state is kept between calls.
 */
#pragma once

// Synthetic module files for the scan tests: ELF, PE and Mach-O headers written byte by byte.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace scan_test_files {

// Parent folders are created first because QFile::open does not create them. Truncate drops older
// content, so a test can reuse one path. False means the open failed or the write was short.
inline bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// The put helpers overwrite bytes in place, so the caller sizes the array first. 0x8664 is stored
// as 64 86.
inline void putLe16(QByteArray &bytes, int at, std::uint16_t value)
{
    bytes[at] = char(value & 0xFF);
    bytes[at + 1] = char(value >> 8);
}
inline void putLe32(QByteArray &bytes, int at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char((value >> (8 * i)) & 0xFF);
}
// The shift runs 24, 16, 8, 0, so 0xCAFEBABE lands as CA FE BA BE. The fat Mach-O table needs this
// order, while the thin header here is little-endian.
inline void putBe32(QByteArray &bytes, int at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char((value >> (8 * (3 - i))) & 0xFF);
}

// An ELF shared object header (64 bytes, little-endian) for the machine.
inline QByteArray elfSharedObject(std::uint16_t machine, bool wide = true, std::uint16_t type = 3)
{
    QByteArray bytes(64, '\0');
    bytes[0] = 0x7F;
    bytes[1] = 'E';
    bytes[2] = 'L';
    bytes[3] = 'F';
    // Marks the header as 64-bit or 32-bit. The type and machine fields sit at offsets 16 and 18
    // in both.
    bytes[4] = char(wide ? 2 : 1);
    bytes[5] = 1;
    bytes[6] = 1;
    putLe16(bytes, 16, type);
    putLe16(bytes, 18, machine);
    return bytes;
}

// A PE32+ image header for the COFF machine.
inline QByteArray peImage(std::uint16_t machine)
{
    QByteArray bytes(128, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // The DOS header points to the PE signature at 64. The machine field follows its four bytes at
    // 68, and the optional header starts after the 20-byte COFF header at 88.
    putLe32(bytes, 60, 64);
    bytes[64] = 'P';
    bytes[65] = 'E';
    putLe16(bytes, 68, machine);
    putLe16(bytes, 88, 0x20B);
    return bytes;
}

// A thin 64-bit Mach-O header (file type 8 bundle, 6 library, 2 executable) and one load command.
inline QByteArray machOThin(std::uint32_t cpuType, std::uint32_t fileType = 8)
{
    QByteArray bytes(40, '\0');
    putLe32(bytes, 0, 0xFEEDFACF);
    putLe32(bytes, 4, cpuType);
    putLe32(bytes, 12, fileType);
    putLe32(bytes, 16, 1);
    putLe32(bytes, 20, 8);
    return bytes;
}

// A fat Mach-O of `slices` slices of one thin x64 bundle each.
inline QByteArray machOFat(std::uint32_t slices)
{
    const QByteArray thin = machOThin(0x01000007);
    // Two slices give 8 + 40 = 48, so the thin images start at 48 and 88 and the file ends at 128.
    const int tableEnd = 8 + 20 * int(slices);
    QByteArray bytes(tableEnd, '\0');
    putBe32(bytes, 0, 0xCAFEBABE);
    putBe32(bytes, 4, slices);
    for (std::uint32_t i = 0; i < slices; ++i) {
        const int entry = 8 + 20 * int(i);
        putBe32(bytes, entry, 0x01000007);
        putBe32(bytes, entry + 8, std::uint32_t(tableEnd + thin.size() * int(i)));
        putBe32(bytes, entry + 12, std::uint32_t(thin.size()));
    }
    for (std::uint32_t i = 0; i < slices; ++i)
        bytes += thin;
    return bytes;
}

// A usable audio-effect class as the worker writes it.
inline QJsonObject usableClass(const QString &id = QStringLiteral("5A4F4C56544553544741494E00000001"))
{
    // The same bus serves as input and output. Tests spoil one member at a time, so the unchanged
    // class has to stay acceptable to the normaliser.
    const QJsonObject bus{{"index", 0}, {"name", "Main"}, {"channels", 2}, {"main", true}, {"defaultActive", true}};
    const QJsonObject parameter{{"id", 0},         {"steps", 0},       {"default", 1.0},   {"title", "Gain"},
                                {"shortTitle", ""}, {"unit", ""},       {"automatable", true}, {"readOnly", false},
                                {"bypass", false}};
    return QJsonObject{{"id", id},
                       {"name", "Gain"},
                       {"vendor", "Zolv Tests"},
                       {"version", "1.0"},
                       {"category", "Fx|Dynamics"},
                       {"format", "VST3"},
                       {"architecture", "x64"},
                       {"usable", true},
                       {"inputs", QJsonArray{bus}},
                       {"outputs", QJsonArray{bus}},
                       {"parameters", QJsonArray{parameter}},
                       {"float32", true},
                       {"float64", false},
                       {"nativeEditor", false},
                       {"latencyFrames", 0},
                       {"tailFrames", 0}};
}

inline QJsonObject resultWith(const QJsonArray &classes)
{
    return QJsonObject{{"protocol", 1}, {"ok", true}, {"classes", classes}};
}

} // namespace scan_test_files
