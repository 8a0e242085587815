#pragma once

// Identity of this build, stamped from the source tree's commit at build time.
namespace kestrune::build_info {
extern const char* const version;       // "1.2.0"
extern const char* const git_sha;       // seven-character commit id
extern const char* const full_version;  // "1.2.0-<git_sha>"
}  // namespace kestrune::build_info
