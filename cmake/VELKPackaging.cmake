# What `cmake --install` lays out and CPack packs: the host's headers, the shared libraries with
# versioned sonames, the CMake package VELKClient, pkg-config files and the master simulator.
#
#   <prefix>/include/                    the host's headers (include/ of the source tree)
#   <prefix>/lib/                        the shared libraries (Windows: import libraries)
#   <prefix>/bin/                        the master simulator (Windows: and the DLLs)
#   <prefix>/lib/cmake/VELKClient/       find_package(VELKClient CONFIG)
#   <prefix>/lib/pkgconfig/              velk-client.pc, velk-msgbuffer.pc
#
# Components: Runtime (what a host needs to run) and Development (what it needs to build and to
# test against a master). The platform's static libraries (OS layer, registry, trace) are linked
# into the shared libraries and are not installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The ABI version: the soname's number, raised with the major version whenever an exported
# function or record changes so that hosts built against the old one cannot load the new one.
set(VELK_SOVERSION ${PROJECT_VERSION_MAJOR})
set(VELK_SO_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})

# The shared libraries: the two a host links against, and the two the client library loads.
set(velk_host_libraries outer_VELK_ClientLibrary VELK_MsgBuffer)
set(velk_runtime_libraries VELK_Log)
if(NOT WIN32)
    # On Windows the IPC library is static, linked into each binary that uses it.
    list(APPEND velk_runtime_libraries VELK_IPC)
endif()

set_target_properties(outer_VELK_ClientLibrary PROPERTIES EXPORT_NAME Client)
set_target_properties(VELK_MsgBuffer PROPERTIES EXPORT_NAME MsgBuffer)
set_target_properties(VELK_Log PROPERTIES EXPORT_NAME Log)
set_target_properties(VELK_IPC PROPERTIES EXPORT_NAME IPC)
if(NOT WIN32)
    # The installed libraries find each other in their own folder, wherever it is.
    set_target_properties(${velk_host_libraries} ${velk_runtime_libraries} PROPERTIES
        VERSION ${VELK_SO_VERSION} SOVERSION ${VELK_SOVERSION} INSTALL_RPATH "\$ORIGIN")
    file(RELATIVE_PATH velk_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(velk_master_simulator velk_msgdump PROPERTIES
        INSTALL_RPATH "\$ORIGIN/${velk_bin_to_lib}")
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT Development)
install(TARGETS ${velk_host_libraries} EXPORT VELKClientTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
                NAMELINK_COMPONENT Development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# No host links these directly, and their headers are not installed: no name link. They are in
# the package as targets all the same, because the client library's imported target names them
# for the linker (which checks the client library's own dependencies when a host links).
install(TARGETS ${velk_runtime_libraries} EXPORT VELKClientTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_SKIP
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
# A host's integration tests run against the simulator as this project's do, and read what
# it logged and what went over the wire with the message viewer.
install(TARGETS velk_master_simulator velk_msgdump RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT Development)

set(velk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/VELKClient)
install(EXPORT VELKClientTargets NAMESPACE VELKClient:: DESTINATION ${velk_cmake_dir}
        COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VELKClientConfig.cmake.in
    ${PROJECT_BINARY_DIR}/VELKClientConfig.cmake INSTALL_DESTINATION ${velk_cmake_dir})
# A host built against 7.x runs with any later 7.x: the soname's promise.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VELKClientConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VELKClientConfig.cmake
              ${PROJECT_BINARY_DIR}/VELKClientConfigVersion.cmake
        DESTINATION ${velk_cmake_dir} COMPONENT Development)

# The .pc files find the prefix from their own place, so that an installed tree can be moved.
file(RELATIVE_PATH velk_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" velk_pc_to_prefix "\${pcfiledir}/${velk_pc_to_prefix}")
foreach(pc velk-client velk-msgbuffer)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
            COMPONENT Development)
endforeach()

# CPack: Debian packages of the runtime and of the development files on Linux, a zip of both
# on Windows.
set(CPACK_PACKAGE_NAME velk-client)
set(CPACK_PACKAGE_VENDOR "VELK client library team")
set(CPACK_PACKAGE_CONTACT "VELK client library team <velk-client@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Client library of the VELK platform's master service")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win64)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION libs)
    # The C and C++ runtimes the libraries need, as the system's tools find them, and a shlibs
    # file, so that packages of hosts get their dependency on the runtime package the same way.
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvelk-client${VELK_SOVERSION})
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvelk-client-dev)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
    # The simulator's libraries are the runtime package's, which brings the system's as well.
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
        "libvelk-client${VELK_SOVERSION} (= ${PROJECT_VERSION})")
endif()
include(CPack)
