# Microsoft's names for the exports of a DLL that mingw-w64 builds: a table
# os/win32/dll/<TARGET>.msabi lists, a line each, Microsoft's name of an
# export, GCC's name of the same function and, where the conventions
# differ, the forwarder to export instead. From it:
#   - the DLL exports Microsoft's names beside GCC's (a .def in the link);
#   - lib<TARGET>-msabi.dll.a, a GNU import library that binds GCC's names
#     in a caller to Microsoft's names in the DLL (target property
#     QZ_MSABI_IMPLIB);
#   - <TARGET>.lib, the import library for Microsoft's linker (llvm-dlltool).
find_program(QZ_GNU_DLLTOOL NAMES ${QZ_MINGW_PREFIX}-dlltool i686-w64-mingw32-dlltool dlltool REQUIRED)
find_program(QZ_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
if(NOT QZ_LLVM_DLLTOOL)
  message(WARNING "llvm-dlltool not found: no import libraries for Microsoft's linker (install llvm-14)")
endif()

function(qz_ms_abi_exports target table)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(STRINGS ${table} rows REGEX "^[^#]")
  set(exports "EXPORTS\n")
  set(imports "LIBRARY ${target}.dll\nEXPORTS\n")
  set(msvc_def "LIBRARY ${target}.dll\nEXPORTS\n")
  foreach(row IN LISTS rows)
    string(REGEX MATCHALL "[^ \t]+" cols "${row}")
    list(LENGTH cols ncols)
    if(ncols LESS 2 OR ncols GREATER 3)
      message(FATAL_ERROR "${table}: not a row: ${row}")
    endif()
    list(GET cols 0 ms_name)
    list(GET cols 1 gcc_name)
    set(defined_by ${gcc_name})
    if(ncols EQUAL 3)
      list(GET cols 2 defined_by)
    endif()
    string(APPEND exports "  \"${ms_name}\" = ${defined_by}\n")
    string(APPEND imports "  ${gcc_name} == \"${ms_name}\"\n")
    string(APPEND msvc_def "  \"${ms_name}\"\n")
  endforeach()

  # Written only when changed, so that a new configure links nothing again.
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/msabi)
  foreach(kind exports imports msvc_def)
    file(WRITE ${dir}/${target}-${kind}.def.tmp "${${kind}}")
    configure_file(${dir}/${target}-${kind}.def.tmp ${dir}/${target}-${kind}.def COPYONLY)
  endforeach()
  target_sources(${target} PRIVATE ${dir}/${target}-exports.def)

  set(gnu_implib ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/lib${target}-msabi.dll.a)
  set(outputs ${gnu_implib})
  add_custom_command(OUTPUT ${gnu_implib}
    COMMAND ${QZ_GNU_DLLTOOL} -d ${dir}/${target}-imports.def -l ${gnu_implib}
    DEPENDS ${dir}/${target}-imports.def
    COMMENT "Import library of ${target}.dll by Microsoft's names (GNU)")
  if(QZ_LLVM_DLLTOOL)
    set(msvc_implib ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${target}.lib)
    list(APPEND outputs ${msvc_implib})
    add_custom_command(OUTPUT ${msvc_implib}
      COMMAND ${QZ_LLVM_DLLTOOL} -m i386 -d ${dir}/${target}-msvc_def.def -l ${msvc_implib}
      DEPENDS ${dir}/${target}-msvc_def.def
      COMMENT "Import library of ${target}.dll for Microsoft's linker")
    set_property(TARGET ${target} PROPERTY QZ_MSVC_IMPORT_LIBRARY ${msvc_implib})
  endif()
  add_custom_target(${target}_msabi ALL DEPENDS ${outputs})
  set_property(TARGET ${target} PROPERTY QZ_MSABI_IMPLIB ${gnu_implib})
endfunction()
