# The CoreBluetooth backend, part of zarvo-ble on macOS. Its Objective-C++ half (radio.mm) is
# compiled with ARC there; everything links CoreBluetooth and Foundation. On other systems it is
# built and run against the project's CoreBluetooth stand-in by tests/corebluetooth.
if(APPLE)
  enable_language(OBJCXX)
  target_sources(zarvo-ble PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/central.cpp
    ${CMAKE_CURRENT_LIST_DIR}/radio.mm)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/radio.mm PROPERTIES
    COMPILE_OPTIONS "-fobjc-arc;-Werror=objc-property-implementation")
  target_link_libraries(zarvo-ble PUBLIC "-framework CoreBluetooth" "-framework Foundation")
endif()
