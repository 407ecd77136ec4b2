# Settings fixed at build time. The program has no configuration file: these cache variables are
# written into quillory/build_settings.h, which only the entry points read; everything else takes
# a settings value so that tests can pass their own.
#
# The defaults point at quillory-server on loopback with a demo project, so a plain build works
# against a local server at once. A deployment sets its own values with -D... at configure time.

set(QUILLORY_SERVER_PORT "8484" CACHE STRING "Port of the local quillory-server the default settings point at")
set(QUILLORY_FIREBASE_PROJECT_ID "demo-quillory" CACHE STRING "Firebase project id")
set(QUILLORY_FIREBASE_API_KEY "quillory-local-api-key" CACHE STRING "Firebase web API key")
set(QUILLORY_FIREBASE_APP_ID "1:000000000000:desktop:0000000000000000" CACHE STRING "Firebase application id")
set(QUILLORY_FIREBASE_MESSAGING_SENDER_ID "000000000000" CACHE STRING "Firebase messaging sender id")
set(QUILLORY_FIREBASE_AUTH_DOMAIN "demo-quillory.firebaseapp.com" CACHE STRING "Firebase authentication domain")
set(QUILLORY_FIREBASE_DATABASE_URL "" CACHE STRING "Firebase database address")
set(QUILLORY_FIREBASE_STORAGE_BUCKET "demo-quillory.appspot.com" CACHE STRING "Cloud Storage bucket")
set(QUILLORY_SERVICE_ORIGIN "http://127.0.0.1:${QUILLORY_SERVER_PORT}" CACHE STRING
    "One origin serving every Firebase service (quillory-server or the emulators); empty for Google's hosts")
set(QUILLORY_LISTEN_PORT "8485" CACHE STRING "Port of the local quillory-server's live listen (gRPC) the default settings point at")
set(QUILLORY_LISTEN_ORIGIN "http://127.0.0.1:${QUILLORY_LISTEN_PORT}" CACHE STRING
    "Where the live listen's gRPC stream is served: http://HOST:PORT (loopback only) or https://HOST:PORT; empty for the Firestore emulator host or Google's host")
set(QUILLORY_FUNCTIONS_BASE_URL "http://127.0.0.1:${QUILLORY_SERVER_PORT}/demo-quillory/us-central1" CACHE STRING
    "Base address of the cloud functions, without a trailing slash; empty for Google's host (https://REGION-PROJECT.cloudfunctions.net)")
set(QUILLORY_FUNCTIONS_REGION "us-central1" CACHE STRING "Region of the cloud functions")
# Emulator hosts as the Firebase SDKs take them (HOST:PORT, loopback only, plain HTTP): each one
# set sends that service to its emulator, in place of the service origin (or Google's host).
set(QUILLORY_AUTH_EMULATOR_HOST "" CACHE STRING "Auth emulator host:port; empty for the service origin or Google's host")
set(QUILLORY_FIRESTORE_EMULATOR_HOST "" CACHE STRING "Firestore emulator host:port; empty for the service origin or Google's host")
set(QUILLORY_STORAGE_EMULATOR_HOST "" CACHE STRING "Cloud Storage emulator host:port; empty for the service origin or Google's host")
set(QUILLORY_FUNCTIONS_EMULATOR_HOST "" CACHE STRING "Functions emulator host:port; empty for QUILLORY_FUNCTIONS_BASE_URL")
# 24 bytes as 32 Base64 characters. Every installation whose users read one another's pastes must
# use the same value. Never logged or shown at run time.
set(QUILLORY_KEY_SOURCE_KEY "j1S9LcFAHHxeoEgn9uL/HR1C+aGaCYRW" CACHE STRING "Key-source key (32 Base64 characters)")
set(QUILLORY_FILL_ALPHABET "Cl2C2Ss73GM8EzeAyMO7uOLzPmFCo74s" CACHE STRING "Fill alphabet (32 ASCII letters and digits)")
set(QUILLORY_ACCOUNT_DELETION_URL "https://quillory.app/delete-account" CACHE STRING "Account-deletion request form")
set(QUILLORY_PRIVACY_POLICY_URL "https://quillory.app/privacypolicy" CACHE STRING "Privacy policy page")
set(QUILLORY_EULA_URL "https://quillory.app/eula" CACHE STRING "End-user licence agreement page")
set(QUILLORY_AUTO_PASTE_IMAGE_LIMIT "10485760" CACHE STRING "Largest image (bytes) Auto Paste sends by itself")
include(${CMAKE_CURRENT_LIST_DIR}/Version.cmake)
set(QUILLORY_PRODUCT_VERSION "${QUILLORY_VERSION}+${QUILLORY_BUILD_NUMBER}")
set(QUILLORY_COMPANY_NAME "Quillory" CACHE STRING "Company name in the version block")
set(QUILLORY_LEGAL_COPYRIGHT "Copyright (C) 2026 Quillory. All rights reserved." CACHE STRING "Legal notice in the version block")

if(NOT QUILLORY_AUTO_PASTE_IMAGE_LIMIT MATCHES "^[0-9]+$")
    message(FATAL_ERROR "QUILLORY_AUTO_PASTE_IMAGE_LIMIT must be a number of bytes")
endif()
string(LENGTH "${QUILLORY_KEY_SOURCE_KEY}" _len)
if(NOT _len EQUAL 32)
    message(FATAL_ERROR "QUILLORY_KEY_SOURCE_KEY must be 32 Base64 characters")
endif()
string(LENGTH "${QUILLORY_FILL_ALPHABET}" _len)
if(NOT _len EQUAL 32 OR NOT QUILLORY_FILL_ALPHABET MATCHES "^[A-Za-z0-9]+$")
    message(FATAL_ERROR "QUILLORY_FILL_ALPHABET must be 32 ASCII letters and digits")
endif()

set(QUILLORY_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/settings/build_settings.h.in
               ${QUILLORY_GENERATED_DIR}/quillory/build_settings.h @ONLY)
add_library(quillory_build_settings INTERFACE)
target_include_directories(quillory_build_settings INTERFACE ${QUILLORY_GENERATED_DIR})
