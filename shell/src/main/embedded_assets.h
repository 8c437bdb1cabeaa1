// The front end, packed into the program by the build.
#pragma once

#include "windowshell/asset_table.h"

namespace ritmo {

// The loader page and its controller script, each as one Brotli stream. The table and the
// bytes it points at are static and live until the process ends.
const ws::AssetTable& embedded_assets();

} // namespace ritmo
