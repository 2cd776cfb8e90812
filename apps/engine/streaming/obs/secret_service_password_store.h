#pragma once

#include "apps/engine/streaming/obs/obs_password_store.h"

#include <QDBusConnection>

#include <memory>

namespace zolv::engine {

// The OBS passwords in the desktop's keyring (the Secret Service on the session bus, "plain" session),
// one item a port with the attribute target "Zolv/OBS/127.0.0.1:<port>". No service on the bus reads
// as nothing stored. Main thread only.
std::unique_ptr<ObsPasswordStore> makeSecretServicePasswordStore();
std::unique_ptr<ObsPasswordStore> makeSecretServicePasswordStore(const QDBusConnection &bus);

} // namespace zolv::engine
