# Installation: `cmake --install <build> [--prefix P]` puts
#   lib/libzmsdk.so                    the library (every module linked in)
#   include/zmsdk/zm_sdk.h, zm_types.h the public headers
#   lib/cmake/zmsdk/                   the CMake package: find_package(zmsdk)
#                                      gives the target zmsdk::zmsdk
#   lib/python3.X/dist-packages/       the Python module (Debian's layout for
#                                      /usr/bin/python3: with the default
#                                      prefix /usr/local it is on sys.path)
#   share/zmsdk/models/                the model archives packed by the build
# Before it copies anything, the installation checks that all of it is built
# (cmake/ZmInstallCheck.cmake, run first): a build of some targets only never
# leaves half an installation behind. The target `zm_installed` builds what
# is installed and nothing else (no tests, no benchmarks).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The modules are static archives of position-independent code; the shared
# library takes all of them whole, so every symbol the facade needs is there.
add_library(zmsdk_shared SHARED "${CMAKE_SOURCE_DIR}/cmake/zm_shared_library.cpp")
set_target_properties(zmsdk_shared PROPERTIES
  OUTPUT_NAME zmsdk
  VERSION "${PROJECT_VERSION}"
  SOVERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}"
  EXPORT_NAME zmsdk)
target_link_libraries(zmsdk_shared PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,zm_sdk>")
target_include_directories(zmsdk_shared INTERFACE
  "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/sdk/include;${CMAKE_SOURCE_DIR}/modules/types/include>"
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/zmsdk>")
target_compile_features(zmsdk_shared INTERFACE cxx_std_17)
add_library(zmsdk::zmsdk ALIAS zmsdk_shared)

install(TARGETS zmsdk_shared EXPORT zmsdkTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES "${CMAKE_SOURCE_DIR}/sdk/include/zm_sdk.h" "${CMAKE_SOURCE_DIR}/modules/types/include/zm_types.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/zmsdk")
install(EXPORT zmsdkTargets NAMESPACE zmsdk:: DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/zmsdk")
configure_package_config_file("${CMAKE_SOURCE_DIR}/cmake/zmsdkConfig.cmake.in"
  "${CMAKE_BINARY_DIR}/zmsdkConfig.cmake"
  INSTALL_DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/zmsdk")
write_basic_package_version_file("${CMAKE_BINARY_DIR}/zmsdkConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_BINARY_DIR}/zmsdkConfig.cmake" "${CMAKE_BINARY_DIR}/zmsdkConfigVersion.cmake"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/zmsdk")
# The Python module installs itself (python/CMakeLists.txt), where the interpreter is known.
# The model files the build packs (cmake/ZmModelArchive.cmake); an
# installation points `models_path` at share/zmsdk/models.
install(DIRECTORY "${ZM_MODEL_ARCHIVES_DIR}/" DESTINATION "${CMAKE_INSTALL_DATADIR}/zmsdk/models"
  FILES_MATCHING PATTERN "*.zomerlin.enc")

# What the installation copies from the build tree, for the check that runs
# before anything is copied (installed first: see the top-level
# CMakeLists.txt), and the target that builds exactly that.
get_property(zm_archives GLOBAL PROPERTY ZM_MODEL_ARCHIVE_FILES)
set(zm_installed_files "$<TARGET_FILE:zmsdk_shared>" ${zm_archives})
add_custom_target(zm_installed)
add_dependencies(zm_installed zmsdk_shared zm_model_archives)
if(TARGET zmsdk)
  list(APPEND zm_installed_files "$<TARGET_FILE:zmsdk>")
  add_dependencies(zm_installed zmsdk)
endif()
list(JOIN zm_installed_files "\n" zm_installed_files)
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/zm-installed-files.txt" CONTENT "${zm_installed_files}\n")
