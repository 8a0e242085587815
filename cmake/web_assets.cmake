# Compiles the dashboard's files into web_assets.cpp: a table of
# {name, content type, ETag, bytes} that src/ui/assets.cpp serves.
#   -DFILES=a|b|...   the files, separated by '|'
#   -DOUTPUT=path     the generated source
# index.html keeps its name (it is the page, revalidated by its ETag); every
# other file gets a content-hashed name, stem.<8 hex>.ext, and each
# src="name" / href="name" of index.html that names one of them is rewritten
# to that name, so browsers may keep them for a year.
string(REPLACE "|" ";" FILES "${FILES}")

function(content_type name out)
  if(name MATCHES "\\.html$")
    set(${out} "text/html; charset=utf-8" PARENT_SCOPE)
  elseif(name MATCHES "\\.js$")
    set(${out} "text/javascript; charset=utf-8" PARENT_SCOPE)
  elseif(name MATCHES "\\.css$")
    set(${out} "text/css; charset=utf-8" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "web_assets: no content type for ${name}")
  endif()
endfunction()

# Appends one table entry and its byte array, from the content as hex digits.
set(ARRAYS "")
set(ENTRIES "")
set(INDEX 0)
function(add_asset served type etag hex)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes to a line keep the generated file readable by diff tools.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
  set(ARRAYS "${ARRAYS}alignas(16) const unsigned char asset_${INDEX}[] = {\n    ${bytes}0};\n"
      PARENT_SCOPE)
  set(ENTRIES "${ENTRIES}    {\"${served}\", \"${type}\", \"\\\"${etag}\\\"\",\n     std::string_view(reinterpret_cast<const char*>(asset_${INDEX}), ${size})},\n"
      PARENT_SCOPE)
  math(EXPR next "${INDEX} + 1")
  set(INDEX ${next} PARENT_SCOPE)
endfunction()

set(INDEX_FILE "")
set(RENAMES "")
foreach(file IN LISTS FILES)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "web_assets: ${file} is missing (scripts/install-deps.sh fetches uPlot)")
  endif()
  get_filename_component(name "${file}" NAME)
  if(name STREQUAL "index.html")
    set(INDEX_FILE "${file}")
    continue()
  endif()
  file(SHA256 "${file}" sha)
  string(SUBSTRING "${sha}" 0 8 short)
  string(REGEX REPLACE "^(.*)\\.([^.]+)$" "\\1.${short}.\\2" served "${name}")
  content_type("${name}" type)
  file(READ "${file}" hex HEX)
  string(SUBSTRING "${sha}" 0 16 etag)
  add_asset("${served}" "${type}" "${etag}" "${hex}")
  list(APPEND RENAMES "${name}=${served}")
endforeach()
if(INDEX_FILE STREQUAL "")
  message(FATAL_ERROR "web_assets: no index.html among the files")
endif()

file(READ "${INDEX_FILE}" page)
foreach(rename IN LISTS RENAMES)
  string(REGEX REPLACE "=.*$" "" from "${rename}")
  string(REGEX REPLACE "^[^=]*=" "" to "${rename}")
  string(REPLACE "src=\"${from}\"" "src=\"${to}\"" page "${page}")
  string(REPLACE "href=\"${from}\"" "href=\"${to}\"" page "${page}")
endforeach()
string(SHA256 sha "${page}")
string(SUBSTRING "${sha}" 0 16 etag)
string(HEX "${page}" hex)
add_asset("index.html" "text/html; charset=utf-8" "${etag}" "${hex}")

set(CONTENT "// Generated at build time from web/; do not edit.
#include \"ui/assets.hpp\"

namespace kestrune::ui {
namespace {
${ARRAYS}
const Asset table[] = {
${ENTRIES}};
}  // namespace

std::span<const Asset> assets() noexcept { return table; }
}  // namespace kestrune::ui
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" OLD)
else()
  set(OLD "")
endif()
if(NOT OLD STREQUAL CONTENT)
  file(WRITE "${OUTPUT}" "${CONTENT}")
endif()
