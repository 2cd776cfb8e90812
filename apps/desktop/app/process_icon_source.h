#pragma once

#include "apps/desktop/app/image_providers.h"

#include <QStringList>

#include <memory>

namespace zolv::desktop {

class ApplicationEntrySource;

// The desktop's process icons: a pid's executable through the host layer's process table
// (`/proc/<pid>/exe`); an executable's icon is the "Icon=" of the application entry that starts it
// (an icon theme name, or an absolute image file read under the artwork limits), else the theme
// icon named after the executable's file name. Theme icons are looked up as files in the icon
// folders and read as `QImage`, so nothing here needs the GUI thread.
class DesktopProcessIconSource final : public ProcessIconSource
{
public:
    // `iconFolders` the base folders of icon themes and `themes` the themes to look in, in order.
    DesktopProcessIconSource(const ApplicationEntrySource &entries, QStringList iconFolders, QStringList themes);
    QString executableOfProcess(quint32 pid) const override;
    QImage icon(const QString &executable, int edge) const override;

    // The file of theme icon `name` at about `edge` pixels: the smallest fixed size at least `edge`,
    // else a scalable one, else the largest smaller one; then the loose pixmaps folder; empty when none.
    QString themeIconFile(const QString &name, int edge) const;

private:
    const ApplicationEntrySource &m_entries;
    QStringList m_iconFolders;
    QStringList m_themes;
};

// The source the program uses, made on the GUI thread (it reads the icon theme's settings there once).
std::shared_ptr<const ProcessIconSource> systemProcessIconSource();

} // namespace zolv::desktop
