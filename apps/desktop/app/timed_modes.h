#pragma once

// The timed modes of verification runs: the window's size from its option, opening a dialog by name
// and saving a screenshot of the window the user would be looking at.

#include <QString>

class QQuickWindow;

namespace zolv::desktop {

// Resizes the main window to the option's "WIDTHxHEIGHT", each at least 600 × 360; a value of another
// form leaves the window as it is.
void resizeFromSizeOption(QQuickWindow *mainWindow, const QString &value);

// Opens the dialog `name` of the main window: the few editors created on demand are created first;
// any other name opens the first descendant object carrying it. A missing object does nothing.
void openDialogByName(QQuickWindow *mainWindow, const QString &name);

// The main window, unless a visible Quick window has the focus or a visible Quick window of its own
// is transient for the main window (the last such window wins), so dialogs in windows of their own
// are shot instead of the window beneath.
QQuickWindow *screenshotTarget(QQuickWindow *mainWindow);

// Grabs the target's content and saves it, creating the folder; the format follows the suffix.
bool saveScreenshot(QQuickWindow *target, const QString &path);

} // namespace zolv::desktop
