# Where an install puts the deliverables, the way a Debian package lays them out: every program, the
# two shared modules and the files the programs read live in one private folder, lib/zolv, because
# the programs find each other and their files beside themselves (their own location, never the
# working directory); bin/ holds links to the two programs a user starts. Programs and modules find
# libzolv_lsp.so through the run path $ORIGIN, so an install carries no build path.
set(ZOLV_INSTALL_PROGRAM_DIR "lib/zolv")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/apps/desktop/backend/program_version.h")

# The build's line tables name its folders: an install strips the programs and modules, as the
# package does, unless this is off or the install says otherwise (cmake --install's --strip, or
# CMAKE_INSTALL_DO_STRIP). The rule comes before every other install rule, so that it applies to all.
option(ZOLV_INSTALL_STRIP "Strip the programs and modules when installing" ON)
if(ZOLV_INSTALL_STRIP)
  install(CODE "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n  set(CMAKE_INSTALL_DO_STRIP 1)\nendif()")
endif()

# Installs a deliverable into the program folder with the run path $ORIGIN, which replaces the build's
# run path; COMMAND also links it from bin/.
function(zolv_install_deliverable target)
  cmake_parse_arguments(ARG "COMMAND" "" "" ${ARGN})
  get_target_property(type ${target} TYPE)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  if(type STREQUAL "EXECUTABLE")
    install(TARGETS ${target} RUNTIME DESTINATION "${ZOLV_INSTALL_PROGRAM_DIR}")
  else()
    install(TARGETS ${target} LIBRARY DESTINATION "${ZOLV_INSTALL_PROGRAM_DIR}")
  endif()
  if(ARG_COMMAND)
    set(name "$<TARGET_FILE_NAME:${target}>")
    install(CODE "
      set(zolv_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
      file(MAKE_DIRECTORY \"\${zolv_bin}\")
      file(CREATE_LINK \"../${ZOLV_INSTALL_PROGRAM_DIR}/${name}\" \"\${zolv_bin}/${name}\" SYMBOLIC)
      message(STATUS \"Installing: \${zolv_bin}/${name} -> ../${ZOLV_INSTALL_PROGRAM_DIR}/${name}\")")
  endif()
endfunction()
