#pragma once

namespace zolv::session {

// Registers the embedded effect package manifests (":/zolv/modules/...") with Qt's resource
// system. The library is static, so its resource initialiser would otherwise never run.
// Idempotent and thread-safe.
void ensureEffectPackageResources();

}  // namespace zolv::session
