/*
 * Joins paired optional fields of a window description into one optional value, present only when
 * both halves are set: a `min_width` of 400 without a `min_height` yields no limit at all.
 */
#include "windowshell/window_description.h"

namespace ws {

std::optional<SizeLimit> min_size_of(const WindowDescription& d) {
    if (d.min_width && d.min_height)
        return SizeLimit{*d.min_width, *d.min_height};
    return std::nullopt;
}

std::optional<SizeLimit> max_size_of(const WindowDescription& d) {
    if (d.max_width && d.max_height)
        return SizeLimit{*d.max_width, *d.max_height};
    return std::nullopt;
}

std::optional<Position> position_of(const WindowDescription& d) {
    if (d.x && d.y)
        return Position{*d.x, *d.y};
    return std::nullopt;
}

} // namespace ws
