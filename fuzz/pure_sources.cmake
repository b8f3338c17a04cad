# The core sources a fuzz target may link: pure functions over bytes and text, without Bluetooth
# or the asynchronous runtime, so that clang 14 builds them on their own. A new target that needs
# another pure module adds its source here.
set(ZARVO_PURE_SOURCES
  ${PROJECT_SOURCE_DIR}/core/src/duml.cpp
  ${PROJECT_SOURCE_DIR}/core/src/gimbal.cpp
  ${PROJECT_SOURCE_DIR}/core/src/numbers.cpp
  ${PROJECT_SOURCE_DIR}/core/src/program.cpp
  ${PROJECT_SOURCE_DIR}/core/src/program_reader.cpp
  ${PROJECT_SOURCE_DIR}/core/src/utf8.cpp
  ${PROJECT_SOURCE_DIR}/core/src/error.cpp
  ${PROJECT_SOURCE_DIR}/ble/src/failure.cpp
  ${PROJECT_SOURCE_DIR}/app/src/serve/messages.cpp
  ${PROJECT_SOURCE_DIR}/app/src/serve/network_lines.cpp
  ${PROJECT_SOURCE_DIR}/app/src/serve/visca_codec.cpp
  ${PROJECT_SOURCE_DIR}/app/src/commands/registry.cpp
  ${PROJECT_SOURCE_DIR}/app/src/session/words.cpp
)
