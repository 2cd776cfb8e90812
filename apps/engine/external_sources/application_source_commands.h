#pragma once

#include <QJsonObject>
#include <QString>

namespace zolv::engine {

class ApplicationCaptureHost;
class ApplicationCaptureMap;

// The control operations that bind an application source to a running or an installed program
// ("sourceAttach", "sourceSelect") and forget that binding ("sourceDetach"). Main thread.
QJsonObject applicationSourceCommand(const QString &op, const QJsonObject &args, ApplicationCaptureMap &captures,
                                     ApplicationCaptureHost &host);

// An installed program may stand for an offline source: an absolute, clean path of an existing
// executable regular file.
bool isInstalledExecutableIdentity(const QString &identity);

} // namespace zolv::engine
