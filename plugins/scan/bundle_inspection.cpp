/*
 * Tells from the file headers alone, without loading a binary, whether this host could run a
 * module. inspectPluginBundle chooses the files by the bundle's layout and turns what the ELF, PE
 * and Mach-O readers say into a scan failure or an empty object. The readers share no state and
 * check lengths before they touch a field. Whatever they do not recognise comes back empty, and
 * empty lets the module through, so a new check here must refuse only on positive evidence.
 */
#include "plugins/scan/bundle_inspection.h"

#include "plugins/scan/scan_checks.h"
#include "plugins/scan/scan_result.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace zolv::engine {
namespace {

// The bundle's platform folders, in search order; the host's is "x86_64-linux".
const char *const kLinuxFolders[] = {"i386-linux", "x86_64-linux", "aarch64-linux", "armv7l-linux"};
const char *const kWindowsFolders[] = {"x86-win", "x86_64-win", "arm64-win", "arm64ec-win"};
constexpr char kHostFolder[] = "x86_64-linux";

// The shifts make the result independent of the host's byte order and of alignment: the bytes 64
// 86 give 0x8664.
std::uint16_t le16(const uchar *bytes) { return std::uint16_t(bytes[0] | (bytes[1] << 8)); }
std::uint32_t le32(const uchar *bytes)
{
    return std::uint32_t(bytes[0]) | (std::uint32_t(bytes[1]) << 8) | (std::uint32_t(bytes[2]) << 16)
        | (std::uint32_t(bytes[3]) << 24);
}
std::uint32_t be32(const uchar *bytes)
{
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8)
        | std::uint32_t(bytes[3]);
}
std::uint64_t be64(const uchar *bytes) { return (std::uint64_t(be32(bytes)) << 32) | be32(bytes + 4); }

// The kind of file is tested before the open, since opening a FIFO could block the scan.
bool openRegular(QFile &file)
{
    const QFileInfo info(file.fileName());
    return info.isFile() && file.open(QIODevice::ReadOnly);
}

// Only the last suffix is cut, so "Foo.1.vst3" leads to "Foo.1.so".
QString linuxBinaryName(const QFileInfo &bundle) { return bundle.completeBaseName() + QStringLiteral(".so"); }

QJsonObject windowsPlatform()
{
    return scanFailure("unsupported-platform", QStringLiteral("这是 Windows VST3 插件包，Linux 需要厂商提供的 Linux VST3 版本"));
}

// One binary: ELF names the architecture; a PE or Mach-O binary is another platform's.
QJsonObject judgeBinary(const QString &path, const QString &host)
{
    // An ELF file whose type or machine elfArchitecture does not know falls through the other two
    // readers as well and ends in the empty, passing answer.
    const QString elf = elfArchitecture(path);
    if (!elf.isEmpty())
        return elf == host ? QJsonObject() : architectureMismatch(host, elf);
    if (!peMachineArchitecture(path).isEmpty())
        return windowsPlatform();
    if (!machOArchitectures(path).isEmpty())
        return scanFailure("unsupported-platform", QStringLiteral("这是 macOS VST3 插件，Linux 需要厂商提供的 Linux 版本"));
    return {};
}

} // namespace

QJsonObject architectureMismatch(const QString &hostArchitecture, const QString &pluginArchitectures)
{
    // The message names the plug-in first and the host second, the reverse of the parameter order.
    return scanFailure("architecture",
                       QStringLiteral("此 Linux VST3 插件为 %1，当前 Zolv 为 %2。请安装匹配架构的 VST3，或使用匹配的 Zolv "
                                      "版本；当前未提供跨架构插件桥接。")
                           .arg(pluginArchitectures, hostArchitecture));
}

QJsonObject inspectPluginBundle(const QString &modulePath, const QString &hostArchitecture)
{
    const QFileInfo module(modulePath);
    if (!module.exists() || !hasVst3Suffix(modulePath))
        return {};
    // A single file has no folders to search, so its own header decides.
    if (!module.isDir())
        return judgeBinary(modulePath, hostArchitecture);
    const QString contents = module.absoluteFilePath() + QStringLiteral("/Contents/");
    const QString binary = linuxBinaryName(module);
    const QString preferred = contents + QLatin1String(kHostFolder) + QLatin1Char('/') + binary;
    // A binary in the host's own folder decides alone; the other folders are not consulted even
    // when this one turns out to be for another machine.
    if (QFileInfo(preferred).isFile())
        return judgeBinary(preferred, hostArchitecture);
    QStringList names;
    for (const char *folder : kLinuxFolders) {
        // The architecture comes from the header and not from the folder's name: an x64 binary
        // lying in "i386-linux" still counts as x64. Each name is kept once, for the message.
        const QString name = elfArchitecture(contents + QLatin1String(folder) + QLatin1Char('/') + binary);
        if (!name.isEmpty() && !names.contains(name))
            names << name;
    }
    // With x86 and arm64 binaries on an x64 host the failure names "x86/arm64"; a single match
    // among the names is enough to pass.
    if (!names.isEmpty())
        return names.contains(hostArchitecture) ? QJsonObject() : architectureMismatch(hostArchitecture, names.join(u'/'));
    // A Linux folder without a recognised binary passes, and this is asked before the Windows and
    // macOS checks so that a bundle for several platforms is not refused as a foreign one.
    for (const char *folder : kLinuxFolders)
        if (QFileInfo(contents + QLatin1String(folder)).isDir())
            return {};
    for (const char *folder : kWindowsFolders)
        if (QFileInfo(contents + QLatin1String(folder)).isDir())
            return windowsPlatform();
    // Here the folder's name is not enough: a "MacOS" folder counts only when one of its files has
    // a valid Mach-O header.
    if (!machOBundleArchitectures(contents + QStringLiteral("MacOS")).isEmpty())
        return scanFailure("unsupported-platform", QStringLiteral("这是 macOS VST3 插件包，Linux 需要厂商提供的 Linux VST3 版本"));
    return {};
}

QString elfArchitecture(const QString &path)
{
    QFile file(path);
    if (!openRegular(file))
        return {};
    // Twenty bytes reach just past the machine field at offset 18, and the fields read here have
    // the same offsets in 32-bit and 64-bit files.
    const QByteArray header = file.read(20);
    // The literal is split because "E" is a hex digit and would otherwise be taken into the \x
    // escape.
    if (header.size() != 20 || !header.startsWith("\x7F" "ELF"))
        return {};
    const auto *bytes = reinterpret_cast<const uchar *>(header.constData());
    const uchar elfClass = bytes[4];
    const uchar order = bytes[5];
    if ((elfClass != 1 && elfClass != 2) || (order != 1 && order != 2))
        return {};
    // Byte 5 gives the file's byte order, 1 for little-endian and 2 for big-endian, and the fields
    // from offset 16 on follow it.
    const auto half = [&](int offset) {
        return order == 1 ? le16(bytes + offset) : std::uint16_t((bytes[offset] << 8) | bytes[offset + 1]);
    };
    if (half(16) != 3) // ET_DYN: a shared object
        return {};
    switch (half(18)) {
    case 62:
        return QStringLiteral("x64");
    case 3:
        return QStringLiteral("x86");
    case 183:
        return QStringLiteral("arm64");
    case 40:
        return QStringLiteral("ARM");
    default:
        return {};
    }
}

QString peMachineArchitecture(const QString &path)
{
    QFile file(path);
    if (!openRegular(file))
        return {};
    const QByteArray dos = file.read(64);
    if (dos.size() != 64 || dos[0] != 'M' || dos[1] != 'Z')
        return {};
    // The last four bytes of the 64-byte DOS header hold the position of the PE header.
    const std::uint32_t offset = le32(reinterpret_cast<const uchar *>(dos.constData()) + 60);
    // The 26 bytes needed are the 4-byte signature, the 20-byte COFF header and the 2-byte magic
    // after it. The subtraction is signed, so for a file of 10 bytes the limit is -16 and each
    // offset is refused.
    if (offset < 64 || offset > 8388608 || qint64(offset) > file.size() - 26 || !file.seek(offset))
        return {};
    const QByteArray pe = file.read(26);
    // The length is given because the signature ends in two zero bytes, at which a plain C string
    // would stop.
    if (pe.size() != 26 || !pe.startsWith(QByteArrayView("PE\0\0", 4)))
        return {};
    const auto *bytes = reinterpret_cast<const uchar *>(pe.constData());
    // The optional header's magic must be that of PE32 or PE32+; the machine field alone does not
    // make the file an image.
    const std::uint16_t magic = le16(bytes + 24);
    if (magic != 0x20B && magic != 0x10B)
        return {};
    switch (le16(bytes + 4)) {
    case 0x014C:
        return QStringLiteral("x86");
    case 0x8664:
        return QStringLiteral("x64");
    case 0xA641:
        return QStringLiteral("ARM64EC");
    case 0xAA64:
        return QStringLiteral("arm64");
    default:
        return {};
    }
}

QString machOCpuTypeName(std::int32_t cpuType)
{
    // The bit 0x01000000 marks the 64-bit variant of a processor: 7 is x86 and 0x01000007 is x64.
    switch (std::uint32_t(cpuType)) {
    case 7:
        return QStringLiteral("x86");
    case 12:
        return QStringLiteral("ARM");
    case 18:
    case 0x01000012:
        return QStringLiteral("PowerPC");
    case 0x01000007:
        return QStringLiteral("x64");
    case 0x0100000C:
        return QStringLiteral("arm64");
    default:
        return {};
    }
}

// Returns the CPU type of one Mach-O image at `offset`, or 0 when its header does not hold
// together. Since 0 means refusal, callers must not accept 0 as a type. The file position moves,
// so a caller reads what it needs beforehand.
std::int32_t machOHeaderCpuType(QFileDevice &file, std::uint64_t offset, std::uint64_t sliceSize)
{
    if (sliceSize < 28 || !file.seek(qint64(offset)))
        return 0;
    const QByteArray header = file.read(32);
    if (header.size() < 28)
        return 0;
    const auto *bytes = reinterpret_cast<const uchar *>(header.constData());
    const std::uint32_t magic = le32(bytes);
    bool swapped = false;
    std::uint64_t headerSize = 0;
    // The magic is read as little-endian, so FEEDFACE and FEEDFACF mean a little-endian file;
    // their mirrored forms mean that the other fields must be read as big-endian. The 64-bit
    // header is four bytes longer.
    switch (magic) {
    case 0xFEEDFACE:
        headerSize = 28;
        break;
    case 0xFEEDFACF:
        headerSize = 32;
        break;
    case 0xCEFAEDFE:
        swapped = true;
        headerSize = 28;
        break;
    case 0xCFFAEDFE:
        swapped = true;
        headerSize = 32;
        break;
    default:
        return 0;
    }
    // A read of 28 to 31 bytes passes the first test but is too short for the 64-bit header.
    if (std::uint64_t(header.size()) < headerSize)
        return 0;
    const auto field = [&](int at) { return swapped ? be32(bytes + at) : le32(bytes + at); };
    const std::uint32_t fileType = field(12);
    // Only a bundle (8) or a dynamic library (6) can be loaded as a plug-in; executables and
    // object files are refused.
    if (fileType != 8 && fileType != 6)
        return 0;
    const std::uint32_t commands = field(16);
    const std::uint32_t commandBytes = field(20);
    // A load command takes at least 8 bytes, so 80 command bytes allow at most 10 commands.
    if (commands == 0 || commands > commandBytes / 8)
        return 0;
    // The sum is made in 64 bits and cannot wrap; header and commands must lie within the slice
    // and not just within the file.
    if (sliceSize < headerSize + commandBytes)
        return 0;
    return std::int32_t(field(4));
}

QStringList machOArchitectures(const QString &path)
{
    QFile file(path);
    if (!openRegular(file))
        return {};
    const std::uint64_t size = std::uint64_t(file.size());
    const QByteArray start = file.read(8);
    if (start.size() != 8)
        return {};
    const auto *bytes = reinterpret_cast<const uchar *>(start.constData());
    // The fat header and its table are big-endian whatever the slices inside use.
    const std::uint32_t magic = be32(bytes);
    if (magic == 0xCAFEBABE || magic == 0xCAFEBABF) {
        const bool wide = magic == 0xCAFEBABF;
        const std::uint32_t slices = be32(bytes + 4);
        // The bound keeps the table to 1024 bytes at most, 32 entries of 32 bytes, whatever count
        // the file claims.
        if (slices < 1 || slices > 32)
            return {};
        const qint64 entrySize = wide ? 32 : 20;
        const QByteArray table = file.read(entrySize * slices);
        if (table.size() != entrySize * qint64(slices))
            return {};
        const std::uint64_t tableEnd = 8 + std::uint64_t(table.size());
        QStringList names;
        for (std::uint32_t i = 0; i < slices; ++i) {
            const auto *entry = reinterpret_cast<const uchar *>(table.constData()) + i * entrySize;
            const std::int32_t cpuType = std::int32_t(be32(entry));
            const std::uint64_t offset = wide ? be64(entry + 8) : be32(entry + 8);
            const std::uint64_t sliceSize = wide ? be64(entry + 16) : be32(entry + 12);
            // A slice must start behind the table and end within the file. Comparing with `size -
            // offset` avoids a sum that could wrap: in a file of 1000 bytes, offset 900 leaves
            // room for 100. The slice's own header must also name the CPU type its entry claims,
            // and one bad slice voids the whole file.
            if (offset < tableEnd || offset > size || sliceSize > size - offset || cpuType == 0
                || machOHeaderCpuType(file, offset, sliceSize) != cpuType)
                return {};
            const QString name = machOCpuTypeName(cpuType);
            if (name.isEmpty())
                return {};
            names << name;
        }
        return names;
    }
    // A file that is not fat is tried as a single image over its full length; a refused header
    // gives 0, which has no name.
    const QString name = machOCpuTypeName(machOHeaderCpuType(file, 0, size));
    return name.isEmpty() ? QStringList() : QStringList{name};
}

QStringList machOBundleArchitectures(const QString &folder)
{
    QDirIterator files(folder, QDir::Files);
    int seen = 0;
    while (files.hasNext()) {
        const QString path = files.next();
        // The 33rd file ends the search with an empty answer, which bounds the time spent on a
        // crowded folder. Subfolders are not entered.
        if (++seen > 32)
            return {};
        const QStringList names = machOArchitectures(path);
        if (!names.isEmpty())
            return names;
    }
    return {};
}

} // namespace zolv::engine
