# What Windows tooling reads from the shipped modules: a version resource in
# both DLLs and xdl.exe (installers, patchers and crash tools take the file
# version from it), and xdl.exe large-address-aware (it handles files of
# 1 GiB and more in a 32-bit process).
set(QZ_COMPANY_NAME "Micro-client downloader" CACHE STRING "CompanyName of the version resources")
set(QZ_PRODUCT_NAME "DownloaderX86" CACHE STRING "ProductName of the version resources")
enable_language(RC)

# qz_version_resource(TARGET DESCRIPTION): the target's VERSIONINFO.
function(qz_version_resource target description)
  get_target_property(type ${target} TYPE)
  set(QZ_RC_TARGET ${target})
  set(QZ_RC_DESCRIPTION "${description}")
  if(type STREQUAL "EXECUTABLE")
    set(QZ_RC_FILE_TYPE 0x1)
    set(QZ_RC_FILE_NAME ${target}.exe)
  else()
    set(QZ_RC_FILE_TYPE 0x2)
    set(QZ_RC_FILE_NAME ${target}.dll)
  endif()
  set(rc ${CMAKE_BINARY_DIR}/versioninfo/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/os/win32/dll/QZVersion.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

qz_version_resource(DownloaderX86 "On-demand downloader of the micro client")
qz_version_resource(DuziroroV86 "Platform library (stand-in)")
qz_version_resource(xdl "Micro-client downloader tool")
target_link_options(xdl PRIVATE LINKER:--large-address-aware)
