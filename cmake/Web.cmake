# The web application (web/): type-checked and built with Vite when its
# sources change, into the build tree, from where src/app lays it into the
# backend. -DTOVARIN_BUILD_WEB=OFF builds the backend without a page: the
# API runs alone and unmatched paths get the engine's own not-found answer.
#
# The build needs Node and web/node_modules (scripts/install-deps.sh runs
# `npm ci --ignore-scripts` when the lock changed); it runs offline.
option(TOVARIN_BUILD_WEB "Build the web application into the backend" ON)

set(TOVARIN_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(TOVARIN_WEB_DIST "")
set(TOVARIN_WEB_STAMP "")

if(TOVARIN_BUILD_WEB)
  find_program(TOVARIN_NPM npm)
  find_program(TOVARIN_NODE node)
  if(NOT TOVARIN_NPM OR NOT TOVARIN_NODE OR NOT EXISTS ${TOVARIN_WEB_DIR}/node_modules/.package-lock.json)
    message(FATAL_ERROR "The web application needs node, npm and web/node_modules: run scripts/install-deps.sh, "
                        "or configure with -DTOVARIN_BUILD_WEB=OFF for the API alone.")
  endif()
  file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS ${TOVARIN_WEB_DIR}/src/*)
  list(FILTER web_sources EXCLUDE REGEX "\\.test\\.ts$")
  set(TOVARIN_WEB_DIST ${CMAKE_BINARY_DIR}/web/dist/personal)
  set(TOVARIN_WEB_STAMP ${CMAKE_BINARY_DIR}/web/build.stamp)
  add_custom_command(OUTPUT ${TOVARIN_WEB_STAMP}
    COMMAND ${CMAKE_COMMAND} -E env TOVARIN_WEB_OUT=${TOVARIN_WEB_DIST} ${TOVARIN_NPM} run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch ${TOVARIN_WEB_STAMP}
    WORKING_DIRECTORY ${TOVARIN_WEB_DIR}
    DEPENDS ${web_sources} ${TOVARIN_WEB_DIR}/index.html ${TOVARIN_WEB_DIR}/theme-boot.js
            ${TOVARIN_WEB_DIR}/vite.config.ts ${TOVARIN_WEB_DIR}/tsconfig.json ${TOVARIN_WEB_DIR}/package-lock.json
    COMMENT "Type-checking and building the web application"
    VERBATIM)
  add_custom_target(tovarin_web DEPENDS ${TOVARIN_WEB_STAMP})
endif()

# The web tests: vitest on the page's own code, and the browser tests
# (vitest in node) against the backend program and the loopback fakes, with
# headless Debian chromium. Every browser test file is a test of its own,
# web_e2e.<file>: each starts its own backend, fakes and browser, so they
# can run side by side, and a failure names its file. Registered by
# tovarin_web_tests() once the programs they run are declared.
function(tovarin_web_tests)
  if(NOT TOVARIN_BUILD_WEB OR NOT TOVARIN_BUILD_TESTS)
    return()
  endif()
  add_test(NAME web_unit COMMAND ${TOVARIN_NPM} run --silent test:unit WORKING_DIRECTORY ${TOVARIN_WEB_DIR})
  set_tests_properties(web_unit PROPERTIES TIMEOUT 300)
  file(GLOB e2e_files CONFIGURE_DEPENDS ${TOVARIN_WEB_DIR}/e2e/*.test.ts)
  foreach(file IN LISTS e2e_files)
    get_filename_component(name ${file} NAME)
    string(REGEX REPLACE "\\.test\\.ts$" "" name ${name})
    add_test(NAME web_e2e.${name} COMMAND ${TOVARIN_NPM} run --silent test:e2e -- e2e/${name}.test.ts
      WORKING_DIRECTORY ${TOVARIN_WEB_DIR})
    set_tests_properties(web_e2e.${name} PROPERTIES TIMEOUT 900 PROCESSORS 2
      ENVIRONMENT "TOVARIN_SHELL_BIN=$<TARGET_FILE:tovarin-shell>;TOVARIN_FAKES_BIN=$<TARGET_FILE:tovarin_fakes>;TOVARIN_WEB_ARTIFACTS=${CMAKE_BINARY_DIR}/web-artifacts")
  endforeach()
endfunction()
