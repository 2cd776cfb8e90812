/*
 * Checks that an INF is the package expected for a device kind before it is used.
 * checkDriverPackage goes from the path to the class, the contents and the signature, and stops at
 * the first step that does not hold. Path and load errors are thrown as DeviceOperationFailure,
 * whereas a wrong package sets a refusal exit code in the result. isVbCableOemInf applies a looser
 * test to an already published INF, which removal uses before deleting it.
 */
#include "apps/device-control/driver_package.h"

#include "apps/device-control/device_control_run.h"
#include "apps/device-control/device_text.h"
#include "apps/device-control/device_world.h"
#include "apps/device-control/inf_file.h"
#include "apps/device-control/windows_codes.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>

namespace zolv::devicecontrol {

namespace {

using namespace windows_codes;

constexpr qsizetype kLongestPath = 32767;
constexpr qsizetype kLongestInstallSection = 32;
constexpr qsizetype kLongestField = 128;

// Lower case, because infClassGuid lowers the GUID it reads and the two are compared exactly.
const QString kMediaClassGuid = QStringLiteral("{4d36e96c-e325-11ce-bfc1-08002be10318}");

// The error code a missing or unreadable path gives.
std::uint32_t pathError(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) == 0)
        return 0;
    switch (errno) {
    case ENOENT:
        // A missing file in an existing folder gives kFileNotFound. If the folder is missing as
        // well, the answer is kPathNotFound.
        return QFileInfo::exists(QFileInfo(path).absolutePath()) ? kFileNotFound : kPathNotFound;
    case ENOTDIR:
        return kPathNotFound;
    case EACCES:
        return kAccessDenied;
    case ENAMETOOLONG:
        return kFilenameExceedsRange;
    default:
        return kInvalidData;
    }
}

// The INF opened as the installer opens one of class MEDIA in Windows 4 style.
bool openMediaInf(const QString &path, InfFile &inf)
{
    std::uint32_t error = 0;
    if (!inf.load(path, &error))
        return false;
    const QString signature = inf.versionValue(QStringLiteral("Signature"));
    const bool windows4 = signature.compare(QStringLiteral("$Windows NT$"), Qt::CaseInsensitive) == 0
        || signature.compare(QStringLiteral("$Chicago$"), Qt::CaseInsensitive) == 0
        || signature.compare(QStringLiteral("$Windows 95$"), Qt::CaseInsensitive) == 0;
    return windows4 && inf.versionValue(QStringLiteral("Class")).compare(QStringLiteral("MEDIA"), Qt::CaseInsensitive) == 0;
}

// The setup class GUID an INF names: its ClassGUID, or the GUID of the class it names.
QString infClassGuid(const QString &path)
{
    InfFile inf;
    std::uint32_t error = 0;
    if (!inf.load(path, &error))
        throw DeviceOperationFailure{error};
    // ClassGUID wins over Class. An INF with the right GUID but no Class passes this step and is
    // then refused by openMediaInf, which insists on Class MEDIA.
    const QString guid = inf.versionValue(QStringLiteral("ClassGUID"));
    if (!guid.isEmpty())
        return guid.toLower();
    const QString name = inf.versionValue(QStringLiteral("Class"));
    if (name.isEmpty())
        throw DeviceOperationFailure{kInvalidData};
    // Another class name gives a null string, which does not match the MEDIA GUID, so the caller
    // refuses the package instead of throwing.
    return name.compare(QStringLiteral("MEDIA"), Qt::CaseInsensitive) == 0 ? kMediaClassGuid : QString();
}

} // namespace

// The result starts out as not passed. `passed` and `fullPath` are set only at the end, so a
// refused check hands on no path from here.
DriverPackageCheck checkDriverPackage(DeviceControlRun &run, const QString &infArgument)
{
    DriverPackageCheck check;
    const QString kind = run.kind->word;

    run.currentStep = QStringLiteral("resolve driver INF path");
    if (infArgument.isEmpty())
        throw DeviceOperationFailure{kInvalidName};
    // A relative argument is resolved against the current directory, so the later steps work on
    // one absolute path.
    QString full = QDir::cleanPath(QFileInfo(infArgument).absoluteFilePath());
    if (full.isEmpty() || full.size() > kLongestPath)
        throw DeviceOperationFailure{kFilenameExceedsRange};
    // stat() reads up to the first NUL. Without the cut it would test a shorter path than the one
    // opened and returned later.
    if (const qsizetype nul = full.indexOf(QChar(0)); nul >= 0)
        full.truncate(nul);
    if (const std::uint32_t error = pathError(full))
        throw DeviceOperationFailure{error};

    run.currentStep = QStringLiteral("inspect driver INF class");
    // Comes before the model check so that a package of another class gets its own message.
    if (infClassGuid(full) != kMediaClassGuid) {
        run.writeDiagnostic(QStringLiteral("INF class mismatch: expected MEDIA."));
        run.console.err(QStringLiteral("INF is not a Windows audio device package.\n"));
        check.exitCode = kExitRefused;
        return check;
    }

    run.currentStep = QStringLiteral("validate driver INF model and catalog");
    if (!infDescribesExpectedPackage(full, *run.kind)) {
        run.writeDiagnostic(QStringLiteral("INF model, install section, hardware ID, or catalog mismatch."));
        run.console.err(QStringLiteral("INF does not describe the expected %1 root audio device and catalog.\n").arg(kind));
        check.exitCode = kExitRefused;
        return check;
    }

    run.currentStep = QStringLiteral("verify driver catalog signature");
    // The signature is verified last, on an INF whose contents already match.
    if (const std::uint32_t error = run.world->verifyInfSignature(full)) {
        run.writeDiagnostic(QStringLiteral("SetupVerifyInfFile failed; Win32 error=%1.").arg(unsignedDecimal(error)));
        run.console.err(QStringLiteral("INF catalog signature verification failed: %1\n").arg(unsignedDecimal(error)));
        check.exitCode = kExitRefused;
        return check;
    }
    check.passed = true;
    check.fullPath = full;
    return check;
}

bool infDescribesExpectedPackage(const QString &infPath, const DeviceKind &kind)
{
    InfFile inf;
    if (!openMediaInf(infPath, inf))
        return false;
    const QList<InfFile::Line> models = inf.section(kind.modelSection);
    // Points into `inf`, as do the references taken from it below, so `inf` must outlive them.
    const InfFile::Line *catalog = inf.findLine(QStringLiteral("Version"), QStringLiteral("CatalogFile"));
    if (models.isEmpty() || !catalog)
        return false;
    const InfFile::Line &model = models.first();
    // Guards the indexing below: a model line needs an install section and a hardware ID, the
    // catalog line a file name.
    if (model.fields.size() < 2 || catalog->fields.isEmpty())
        return false;
    const QString &installSection = model.fields[0];
    const QString &hardwareId = model.fields[1];
    const QString &catalogFile = catalog->fields[0];
    // The limits are inclusive: an install section name of 32 characters passes, one of 33 is
    // refused.
    if (installSection.isEmpty() || installSection.size() > kLongestInstallSection || hardwareId.isEmpty()
        || hardwareId.size() > kLongestField || catalogFile.isEmpty() || catalogFile.size() > kLongestField)
        return false;
    // One model line is required, so an INF that lists a second model is refused even if the first
    // matches.
    return installSection.compare(kind.installSection, Qt::CaseInsensitive) == 0
        && hardwareId.compare(kind.hardwareId, Qt::CaseInsensitive) == 0
        && catalogFile.compare(kind.catalogFile, Qt::CaseInsensitive) == 0 && models.size() == 1;
}

// Compares just the first model's hardware ID. Install section, catalog and the number of models
// are not looked at, unlike in infDescribesExpectedPackage.
bool isVbCableOemInf(const QString &oemInfName, const DeviceKind &kind, const DeviceWorld &world)
{
    // The name must have the published form before it is joined to the folder, and without a
    // folder there is no INF to open.
    if (!kind.isVbCable || !isPublishedOemInfName(oemInfName) || world.windowsInfFolder().isEmpty())
        return false;
    InfFile inf;
    if (!openMediaInf(world.windowsInfFolder() + QLatin1Char('/') + oemInfName, inf))
        return false;
    const QList<InfFile::Line> models = inf.section(kind.modelSection);
    if (models.isEmpty() || models.first().fields.size() < 2)
        return false;
    const QString &hardwareId = models.first().fields[1];
    return hardwareId.size() <= kLongestField && hardwareId.compare(kind.hardwareId, Qt::CaseInsensitive) == 0;
}

} // namespace zolv::devicecontrol
