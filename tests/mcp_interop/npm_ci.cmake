# Installs the pinned packages in DIR with `npm ci`, unless the installed set
# already matches the lock file (a copy of it is kept as a stamp).
set(stamp ${DIR}/node_modules/.kestrune-package-lock.json)
if(EXISTS ${stamp})
  file(READ ${stamp} installed)
  file(READ ${DIR}/package-lock.json wanted)
  if(installed STREQUAL wanted)
    message(STATUS "node_modules up to date")
    return()
  endif()
endif()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --prefer-offline
                WORKING_DIRECTORY ${DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${result})")
endif()
file(COPY_FILE ${DIR}/package-lock.json ${stamp})
