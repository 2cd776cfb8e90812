# The VST 3 SDK subset that Debian's juce-modules-source-data installs as source (scripts/setup.sh),
# compiled from that folder, never copied: lib/vst3-sdk builds its host side and its plug-in side
# as two static libraries, and zolv_add_vst3_bundle links a plug-in against the latter.
find_path(ZOLV_VST3_SDK_DIR pluginterfaces/vst/ivstcomponent.h
  PATHS /usr/share/juce/modules/juce_audio_processors/format_types/VST3_SDK
  NO_DEFAULT_PATH
  DOC "The VST 3 SDK folder (pluginterfaces, base, public.sdk)")
if(NOT ZOLV_VST3_SDK_DIR)
  message(FATAL_ERROR "The VST 3 SDK was not found: install the Debian package juce-modules-source-data "
                      "(scripts/setup.sh) or set ZOLV_VST3_SDK_DIR")
endif()

# The folder a bundle keeps its binary in: the machine's name as uname -m gives it, then "-linux".
set(ZOLV_VST3_BUNDLE_ARCHITECTURE "${CMAKE_SYSTEM_PROCESSOR}-linux")

# Builds a plug-in bundle <OUTPUT_DIRECTORY>/<target>.vst3/Contents/<machine>-linux/<target>.so
# (OUTPUT_DIRECTORY: this folder's build folder unless given).
#   zolv_add_vst3_bundle(<target> SOURCES a.cpp ... [LIBS ...] [OUTPUT_DIRECTORY dir])
# The binary exports only GetPluginFactory, ModuleEntry and ModuleExit: everything else, the SDK's
# classes and the C++ runtime's weak instantiations included, stays local to it, so that it can
# never bind to the symbols of the host that loads it, nor the host to its. Every symbol must
# resolve at link time. The target's property ZOLV_VST3_BUNDLE holds the bundle's folder.
function(zolv_add_vst3_bundle target)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  set(bundle "${ARG_OUTPUT_DIRECTORY}/${target}.vst3")
  set(exports "${PROJECT_SOURCE_DIR}/lib/vst3-sdk/bundle_exports.map")
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE zolv_vst3_sdk_plugin ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${target}"
    LIBRARY_OUTPUT_DIRECTORY "${bundle}/Contents/${ZOLV_VST3_BUNDLE_ARCHITECTURE}"
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    AUTOMOC OFF
    LINK_DEPENDS "${exports}"
    ZOLV_VST3_BUNDLE "${bundle}")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${exports}" "LINKER:--no-undefined")
  zolv_set_warnings(${target})
endfunction()
