// The start record: every setting of the client, fixed when it is built.
#pragma once

#include "service_settings.h"
#include "windowshell/result.h"
#include "windowshell/start_record.h"

namespace ritmo {

inline constexpr const char* product_name = "Ритмолента";
inline constexpr const char* http_patterns[] = {"https://*/", "http://*/"};
inline constexpr const char* link_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// The loader window, the one entry of the configured window list.
ws::WindowDescription loader_window();

// Assembles the record, parsing the version, the HTTP patterns and the link pattern. These are
// constants that parse; a failure names the value and the parser's description.
ws::Result<ws::StartRecord> build_start_record();

} // namespace ritmo
