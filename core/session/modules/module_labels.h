#pragma once

#include <QString>

// Simplified Chinese labels for the parameters the DSP-module library describes in English.
// Used while the module descriptor catalog is built; the library's own texts are kept beside
// them. Pure functions over tables built once on first use; any thread.

namespace zolv::session {

// Label of one enumeration item text: an exact table entry, else the text with the known
// English pieces replaced (unchanged when none occurs).
QString moduleEnumLabels(const QString &itemText);

// Label of a parameter from its upstream port id: an exact table entry, a numbered equaliser
// band field, a per-channel display switch or a peak filter field; otherwise fallbackName.
QString modulePortLabels(const QString &portId, const QString &fallbackName);

} // namespace zolv::session
