# What `cmake --install` lays out (and the Debian packages split): the programs, the man pages
# and completions (docs/), the example programs and clients, and the core library as a library package:
# its public headers, the static libraries, a CMake package (find_package(zarvo CONFIG) gives
# zarvo::core, with zarvo::ble and the simulated gimbal zarvo::sim) and a pkg-config file.

include(CMakePackageConfigHelpers)

install(TARGETS vizizaru RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vizizaru)
if(TARGET vizizaru-bluez)
  install(TARGETS vizizaru-bluez LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/vizizaru
          COMPONENT vizizaru)
endif()
if(TARGET zarvo-peripheral)
  install(TARGETS zarvo-peripheral RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT zarvo-peripheral)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT vizizaru FILES_MATCHING PATTERN "*.json" PATTERN "*.py" PATTERN cpp EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/examples/cpp/CMakeLists.txt
              ${PROJECT_SOURCE_DIR}/examples/cpp/attitude.cpp
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libzarvo-dev/examples COMPONENT library)

# Only what a program using the library includes: the link and player with what they name,
# the central interface with the simulated radio and the BlueZ backend that make its managers,
# and the simulated gimbal. The core's helpers shared with the tool (number texts, UTF-8
# checks) stay inside.
install(FILES
        core/include/zarvo/cancel.hpp core/include/zarvo/channels.hpp
        core/include/zarvo/duml.hpp core/include/zarvo/error.hpp
        core/include/zarvo/expected.hpp core/include/zarvo/gimbal.hpp
        core/include/zarvo/link.hpp core/include/zarvo/player.hpp
        core/include/zarvo/program.hpp core/include/zarvo/seconds.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zarvo COMPONENT library)
set(ble_headers asio.hpp central.hpp expected.hpp failure.hpp one_shot.hpp sim.hpp stream.hpp)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  list(APPEND ble_headers bluez.hpp)
elseif(APPLE)
  list(APPEND ble_headers corebluetooth.hpp)
endif()
list(TRANSFORM ble_headers PREPEND ble/include/ble/)
install(FILES ${ble_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ble COMPONENT library)
install(FILES sim/include/zarvo_sim/settings.hpp sim/include/zarvo_sim/simulator.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zarvo_sim COMPONENT library)

set_target_properties(zarvo-core PROPERTIES EXPORT_NAME core)
set_target_properties(zarvo-ble PROPERTIES EXPORT_NAME ble)
set_target_properties(zarvo-sim PROPERTIES EXPORT_NAME sim)
install(TARGETS zarvo-core zarvo-ble zarvo-sim asio EXPORT zarvo-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
set(zarvo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zarvo)
install(EXPORT zarvo-targets NAMESPACE zarvo:: FILE zarvo-targets.cmake
        DESTINATION ${zarvo_cmake_dir} COMPONENT library)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zarvo-config.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/zarvo-config.cmake
                              INSTALL_DESTINATION ${zarvo_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zarvo-config-version.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zarvo-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/zarvo-config-version.cmake
        DESTINATION ${zarvo_cmake_dir} COMPONENT library)

# pkg-config: the libraries are static, so everything they need is in the plain --libs.
# sdbus-c++ is named by its library: Debian's sdbus-c++.pc requires libsystemd.pc, which its
# -dev package does not bring. Boost 1.81 has no pkg-config file: its headers are in the
# compiler's own include path (libzarvo-dev depends on libboost1.81-dev, as the CMake package
# finds it), and Asio's settings are in Cflags.
set(zarvo_pc_requires "fmt nlohmann_json")
set(zarvo_pc_libs "")
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(zarvo_pc_libs " -lsdbus-c++")
endif()
# Its prefix is the one installed to (`cmake --install --prefix` may differ from the configured
# one), so the file is finished at install time.
set(ZARVO_PC_PREFIX "@ZARVO_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zarvo.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zarvo.pc.in @ONLY)
install(CODE "set(ZARVO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/zarvo.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/zarvo.pc\" @ONLY)"
        COMPONENT library)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zarvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT library)
