// The tool's resources as the framework takes them: its dialog templates,
// string table, bitmaps and icons, by the numbers in resource.h. The program
// registers this provider at start.
#pragma once

#include "platform/ui/resource_provider.h"

namespace qvl::res {

const qvl::ui::ResourceProvider& ApplicationResources();

}  // namespace qvl::res
