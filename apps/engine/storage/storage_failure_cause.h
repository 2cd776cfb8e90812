#pragma once

#include <QString>

namespace zolv::engine {

// Why a settings file could not be written, as a clause to add to the failure's text: its folder
// is read-only, or its storage is full. Empty when neither shows. Thread use: any thread.
QString storageFailureCause(const QString &filePath);

} // namespace zolv::engine
