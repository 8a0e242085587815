# Writes build_info.cpp with the short commit id of the source tree; the file
# is only rewritten when its content changes, so unchanged builds stay no-ops.
execute_process(
  COMMAND git -C ${SOURCE_DIR} rev-parse --short=7 HEAD
  OUTPUT_VARIABLE GIT_SHA
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE GIT_RESULT
  ERROR_QUIET)
if(NOT GIT_RESULT EQUAL 0 OR GIT_SHA STREQUAL "")
  set(GIT_SHA "0000000")
endif()
string(SUBSTRING "${GIT_SHA}" 0 7 GIT_SHA)
set(CONTENT "// Generated at build time; do not edit.
#include \"build_info.hpp\"

namespace kestrune::build_info {
const char* const version = \"${VERSION}\";
const char* const git_sha = \"${GIT_SHA}\";
const char* const full_version = \"${VERSION}-${GIT_SHA}\";
}  // namespace kestrune::build_info
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} OLD)
else()
  set(OLD "")
endif()
if(NOT OLD STREQUAL CONTENT)
  file(WRITE ${OUTPUT} "${CONTENT}")
endif()
