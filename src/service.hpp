#pragma once

// The query service: argument rules, outcomes, the service itself and the
// result documents.

#include "service/arguments.hpp"
#include "service/documents.hpp"
#include "service/outcomes.hpp"
#include "service/service.hpp"
