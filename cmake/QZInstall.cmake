# cmake --install: the SDK a game builds against. The public headers in
# include/, the two libraries (on Windows the DLLs in bin/, their import
# libraries for GNU's and Microsoft's linkers in lib/), xdl, the README and
# docs/, and a CMake package (find_package(DownloaderX86), target
# DownloaderX86::DownloaderX86). CPack packs the same tree (a zip on
# Windows).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(WIN32)
  set(QZ_INSTALL_DOCDIR docs)
else()
  set(QZ_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/DownloaderX86)
endif()
set(QZ_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/DownloaderX86)

if(NOT WIN32)
  # The installed programs and libraries find the libraries beside them.
  file(RELATIVE_PATH _qz_bin_to_lib ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
       ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(DownloaderX86 DuziroroV86 PROPERTIES INSTALL_RPATH "$ORIGIN")
  set_target_properties(xdl PROPERTIES INSTALL_RPATH "$ORIGIN/${_qz_bin_to_lib}")
endif()

target_include_directories(DownloaderX86 INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# The header declares the platform library's XThread, which a game may call:
# the package's downloader target brings DuziroroV86 with it.
target_link_libraries(DownloaderX86 INTERFACE DuziroroV86)
install(TARGETS DownloaderX86 DuziroroV86 EXPORT DownloaderX86Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS xdl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
if(MINGW)
  # Each module's PDB beside it (the Windows toolchain has lld write one).
  foreach(_qz_module DownloaderX86 DuziroroV86 xdl)
    install(FILES $<TARGET_FILE_DIR:${_qz_module}>/$<TARGET_FILE_BASE_NAME:${_qz_module}>.pdb
      DESTINATION ${CMAKE_INSTALL_BINDIR})
  endforeach()
endif()
foreach(_qz_dll DownloaderX86 DuziroroV86)
  get_target_property(_qz_lib ${_qz_dll} QZ_MSVC_IMPORT_LIBRARY)
  if(_qz_lib)
    install(FILES ${_qz_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QZ_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${QZ_INSTALL_DOCDIR})

install(EXPORT DownloaderX86Targets NAMESPACE DownloaderX86:: DESTINATION ${QZ_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/DownloaderX86Config.cmake.in
  ${CMAKE_BINARY_DIR}/DownloaderX86Config.cmake INSTALL_DESTINATION ${QZ_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/DownloaderX86ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/DownloaderX86Config.cmake ${CMAKE_BINARY_DIR}/DownloaderX86ConfigVersion.cmake
  DESTINATION ${QZ_INSTALL_CMAKEDIR})

set(CPACK_PACKAGE_NAME DownloaderX86)
set(CPACK_PACKAGE_VENDOR "Micro-client downloader")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "On-demand downloader of a game's micro client")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Without the build's debug information; on Windows the modules hold none
# (it is in the PDBs, which the zip ships beside them), so they go as built.
if(MINGW)
  set(CPACK_STRIP_FILES OFF)
else()
  set(CPACK_STRIP_FILES ON)
endif()
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
include(CPack)
