# Run by `cmake --install` before it copies anything (the first install rule,
# top-level CMakeLists.txt): every file of the build that the installation
# copies must exist, or nothing is installed. ZM_INSTALLED_FILES is the list
# cmake/ZmInstall.cmake writes at generation time, ZM_BUILD_DIR the build.
file(STRINGS "${ZM_INSTALLED_FILES}" zm_files)
set(zm_missing "")
foreach(zm_file IN LISTS zm_files)
  if(NOT EXISTS "${zm_file}")
    string(APPEND zm_missing "\n  ${zm_file}")
  endif()
endforeach()
if(zm_missing)
  message(FATAL_ERROR "Nothing was installed: the build has not made${zm_missing}\n"
    "Build what is installed first: cmake --build ${ZM_BUILD_DIR} --target zm_installed")
endif()
