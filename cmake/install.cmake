# Installation: the tools, the library with its headers, a CMake package
# (find_package(nsmeasure CONFIG) -> nsmeasure::nsmeasure), a pkg-config
# file, man pages, bash completion and the documents; `cpack -G DEB` packs
# the same tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NSM_PACKAGE nsmeasure)
set(NSM_INCLUDE_SUBDIR ${CMAKE_INSTALL_INCLUDEDIR}/${NSM_PACKAGE})
set(NSM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${NSM_PACKAGE})

# Each layer is a library file of its own (libnsmeasure_core, ...); the
# package's one target nsmeasure::nsmeasure links them all.
set(NSM_PC_LIBS "")
foreach(layer IN LISTS NSM_LIBRARY_LAYERS)
  string(REGEX REPLACE "^nsm_" "" part ${layer})
  set_target_properties(${layer} PROPERTIES
    OUTPUT_NAME ${NSM_PACKAGE}_${part}
    EXPORT_NAME ${part}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  # The library's headers include one another as "module/header.h" from
  # their source folders; installed, that folder is include/nsmeasure.
  target_include_directories(${layer} PUBLIC $<INSTALL_INTERFACE:${NSM_INCLUDE_SUBDIR}>)
  string(PREPEND NSM_PC_LIBS "-l${NSM_PACKAGE}_${part} ")
endforeach()
string(STRIP "${NSM_PC_LIBS}" NSM_PC_LIBS)
set_target_properties(nsm PROPERTIES EXPORT_NAME ${NSM_PACKAGE})
target_include_directories(nsm INTERFACE $<INSTALL_INTERFACE:${NSM_INCLUDE_SUBDIR}>)
add_library(${NSM_PACKAGE}::${NSM_PACKAGE} ALIAS nsm)

if(BUILD_SHARED_LIBS)
  # Installed anywhere (and moved), the tools find the shared libraries of
  # their own prefix, and each library the layers below it beside it.
  set_target_properties(ns_measure ns_analyze PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(${NSM_LIBRARY_LAYERS} PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()
install(TARGETS ns_measure ns_analyze RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS nsm ${NSM_LIBRARY_LAYERS} EXPORT nsmeasureTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Every header of the library's modules, in their folders.
foreach(module IN LISTS NSM_LIBRARY_MODULES)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/${module}
          DESTINATION ${NSM_INCLUDE_SUBDIR}
          FILES_MATCHING PATTERN "*.h")
endforeach()

install(EXPORT nsmeasureTargets NAMESPACE ${NSM_PACKAGE}:: DESTINATION ${NSM_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/nsmeasureConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nsmeasureConfig.cmake INSTALL_DESTINATION ${NSM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nsmeasureConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nsmeasureConfig.cmake
              ${PROJECT_BINARY_DIR}/nsmeasureConfigVersion.cmake
        DESTINATION ${NSM_CMAKE_DIR})

# pkg-config: a static library needs its own dependencies on the link line.
if(BUILD_SHARED_LIBS)
  set(NSM_PC_LIBS_PRIVATE "")
else()
  set(NSM_PC_LIBS_PRIVATE "-pthread")
endif()
# NSM_PKG_CONFIG_DEPS holds PREFIX:module pairs of the library's pkg-config
# dependencies (set where they are found). They go to Libs.private as the
# libraries they name rather than to Requires.private, which would make
# `pkg-config --static` ask for their own static dependencies (libsndfile's
# codecs) that their shared libraries do not need.
set(NSM_PC_REQUIRES_PRIVATE "")
foreach(dep IN LISTS NSM_PKG_CONFIG_DEPS)
  string(REGEX REPLACE ":.*$" "" prefix "${dep}")
  if(NOT BUILD_SHARED_LIBS)
    foreach(lib IN LISTS ${prefix}_LIBRARIES)
      string(APPEND NSM_PC_LIBS_PRIVATE " -l${lib}")
    endforeach()
  endif()
endforeach()
list(JOIN NSM_PC_REQUIRES_PRIVATE ", " NSM_PC_REQUIRES_PRIVATE)
# From the file's folder up to the prefix: ../.. for lib/pkgconfig, one
# more for lib/x86_64-linux-gnu/pkgconfig.
file(RELATIVE_PATH NSM_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" NSM_PC_TO_PREFIX "${NSM_PC_TO_PREFIX}")
set(NSM_PC_RUNPATH "")
configure_file(${PROJECT_SOURCE_DIR}/cmake/nsmeasure.pc.in ${PROJECT_BINARY_DIR}/nsmeasure.pc @ONLY)
if(NOT BUILD_SHARED_LIBS)
  install(FILES ${PROJECT_BINARY_DIR}/nsmeasure.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
else()
  # A program linked through pkg-config runs with the shared library it was
  # linked with, as one linked through the CMake package does: the file
  # gives the library folder as the program's run-time path, unless the
  # loader searches that folder by itself (/usr/lib and the like), where a
  # system library's file adds nothing. The prefix is known only when
  # installing (cmake --install --prefix), so install_pkgconfig.cmake
  # chooses then between the two files configured here.
  set(NSM_PC_RUNPATH " -Wl,-rpath,\${libdir}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/nsmeasure.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig-runpath/nsmeasure.pc @ONLY)
  set(NSM_LOADER_DIRS ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES}
                      ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/install_pkgconfig.cmake.in
                 ${PROJECT_BINARY_DIR}/install_pkgconfig.cmake @ONLY)
  install(SCRIPT ${PROJECT_BINARY_DIR}/install_pkgconfig.cmake)
endif()

# Man pages carry the project's version, filled in at configure time.
foreach(page ns_measure ns_analyze)
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page}.1.in ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/completions/ns_measure ${PROJECT_SOURCE_DIR}/completions/ns_analyze
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The user guide beside the README, so that its links hold (the man pages go above).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN man EXCLUDE)

# The Debian package: dpkg-shlibdeps states the runtime libraries.
set(CPACK_PACKAGE_NAME ${NSM_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ns_measure developers <maintainers@users.noreply.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Measure how well a noise suppressor works (TNLR, NPLR, SNRI, DSN)")
set(CPACK_PACKAGE_DESCRIPTION
    "ns_measure and ns_analyze measure a noise suppressor from three recordings of one test, with the measurement library, its headers, CMake package and pkg-config file.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
