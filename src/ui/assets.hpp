#pragma once

// The dashboard's files, compiled into the binary from web/ at build time
// (cmake/web_assets.cmake): the page itself under "index.html", every other
// file under a name that carries a hash of its content.

#include <span>
#include <string_view>

namespace kestrune::ui {

struct Asset {
  std::string_view name;          // "index.html", "app.3f2a9c1e.js"
  std::string_view content_type;  // with its charset
  std::string_view etag;          // quoted: "\"0123456789abcdef\""
  std::string_view body;
};

// Every file, the page last.
std::span<const Asset> assets() noexcept;

// The file of that served name, or null.
const Asset* find_asset(std::string_view name) noexcept;

}  // namespace kestrune::ui
