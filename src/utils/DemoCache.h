// The small sample cache that `make demo` runs the tool on.
#pragma once

#include "GeoContainer.h"

namespace furlo {

/// A skin mesh (a grid whose points move between times 1 and 2) and two
/// guide strands, with a graph description.
QZ::GeoContainer::Ptr makeDemoCache();

} // namespace furlo
