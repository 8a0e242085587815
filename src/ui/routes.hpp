#pragma once

// The dashboard's routes: /ui redirects to /ui/, /ui/ is the page and
// /ui/<file> its files. Answers carry a strict Content-Security-Policy; the
// page is revalidated by its ETag, the content-hashed files are kept for a
// year.

#include "platform/http/router.hpp"

namespace kestrune::ui {

inline constexpr std::string_view content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void add_routes(platform::http::Router& router);

// Whether an If-None-Match value matches the ETag (weak comparison: a W/
// prefix is ignored; "*" matches anything).
bool etag_matches(std::string_view if_none_match, std::string_view etag) noexcept;

}  // namespace kestrune::ui
