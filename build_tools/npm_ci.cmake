# Run as a build step (cmake -P): installs the website's player from the
# committed lock file into DIR with `npm ci`, and says plainly why the build
# stops when the npm registry cannot be reached.
execute_process(COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund
                WORKING_DIRECTORY ${DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${result}): the website's player (hls.js) comes from the npm registry, "
                      "which this build must be able to reach")
endif()
