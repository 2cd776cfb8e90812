#!/usr/bin/env bash
# Builds the Debian package zolv_<version>_amd64.deb with CPack's Debian generator from the build in
# build/ (ZOLV_BUILD_DIR), into OUTPUT_FOLDER (default: the current folder).
#   bash scripts/package.sh [OUTPUT_FOLDER]
# It builds the deliverables first (setup and configuration as scripts/build.sh does them);
# ZOLV_PACKAGE_PREBUILT=1 packages what is already built, which the tests do. It prints the
# package's path last.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
output="$(mkdir -p "${1:-.}" && cd "${1:-.}" && pwd)"
cd "$source_dir"
build_dir="$(cd "${ZOLV_BUILD_DIR:-build}" 2>/dev/null && pwd || echo "$source_dir/${ZOLV_BUILD_DIR:-build}")"

if [[ "${ZOLV_PACKAGE_PREBUILT:-}" != 1 ]]; then
  bash scripts/setup.sh
  export CCACHE_BASEDIR="$source_dir" CCACHE_NOHASHDIR=true
  [[ -f "$build_dir/build.ninja" ]] || cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  # What an install takes: the five deliverables, the clip decoder, the clips, the licence files and
  # the package's documents; no test and no benchmark.
  cmake --build "$build_dir" --parallel "$(bash scripts/cpu_count.sh)" --target Zolv ZolvEngine ZolvDeviceControl \
    ZolvPluginWorker zolv_lsp zolv_clip_decoding zolv_effect_clips zolv_third_party_notices zolv_package_documents
fi

# CPack stages the install below the output folder and leaves the package there; the staging folder
# is removed afterwards, so that only the package is left.
staging="$output/_CPack_Packages"
cpack --config "$build_dir/CPackConfig.cmake" -B "$output" >"$output/cpack.log" 2>&1 || {
  cat "$output/cpack.log" >&2
  exit 1
}
rm -rf "$staging" "$output/cpack.log"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
package="$output/zolv_${version}_$(dpkg --print-architecture).deb"
[[ -f "$package" ]] || { echo "package: CPack wrote no $package" >&2; exit 1; }
echo "$package"
