# The values that the programs share, each written once: KELO's version is
# the project version; the worker's version and port, the desktop's port, the
# default model and the names of protected secrets come from the file that
# the worker itself reads. They land in generated headers under
# ${KELO_GENERATED_DIR}/kelo/.

set(KELO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

set(KELO_WORKER_IDENTITY ${CMAKE_SOURCE_DIR}/clips-worker/kelo_clips/identity.json)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KELO_WORKER_IDENTITY})
file(READ ${KELO_WORKER_IDENTITY} kelo_identity)
string(JSON KELO_WORKER_VERSION ERROR_VARIABLE kelo_identity_error GET ${kelo_identity} version)
string(JSON KELO_WORKER_PORT ERROR_VARIABLE kelo_identity_error GET ${kelo_identity} port)
if(NOT KELO_WORKER_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$" OR NOT KELO_WORKER_PORT MATCHES "^[1-9][0-9]*$"
   OR KELO_WORKER_PORT GREATER 65535)
  message(FATAL_ERROR "${KELO_WORKER_IDENTITY} needs a version like \"1.2.3\" and a port from 1 to 65535")
endif()
string(JSON KELO_DESKTOP_PORT ERROR_VARIABLE kelo_identity_error GET ${kelo_identity} desktopPort)
if(NOT KELO_DESKTOP_PORT MATCHES "^[1-9][0-9]*$" OR KELO_DESKTOP_PORT GREATER 65535)
  message(FATAL_ERROR "${KELO_WORKER_IDENTITY} needs a desktopPort from 1 to 65535")
endif()
foreach(entry IN ITEMS "DEFAULT_MODEL;defaultModel" "PROTECT_FOLDER;protection;folder" "PROTECT_MAGIC;protection;magic"
                       "DESKTOP_KEY_FILE;protection;desktopKeyFile" "VAULT_KEY_FILE;protection;vaultKeyFile")
  list(POP_FRONT entry name)
  string(JSON value ERROR_VARIABLE kelo_identity_error GET ${kelo_identity} ${entry})
  if(NOT value MATCHES "^[A-Za-z0-9._-]+$")
    message(FATAL_ERROR "${KELO_WORKER_IDENTITY}: ${entry} must be a plain name")
  endif()
  set(KELO_${name} "${value}")
endforeach()
# The worker's included runtime, as the package carries it.
set(KELO_WORKER_RUNTIME_FOLDER runtime-${KELO_WORKER_VERSION})

configure_file(${CMAKE_SOURCE_DIR}/cmake/version.h.in ${KELO_GENERATED_DIR}/kelo/version.h @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/shared_values.h.in ${KELO_GENERATED_DIR}/kelo/shared_values.h @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/worker_identity.h.in ${KELO_GENERATED_DIR}/kelo/worker_identity.h @ONLY)
