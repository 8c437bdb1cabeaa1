// The permission table: the operations pages may call, where each runs and what carries it out.
#pragma once

#include "core/modules/module.h"

namespace ws::core::modules {

// An enabled operation, or nothing when the table does not enable it.
const Operation* find_operation(std::string_view module, std::string_view name);

// The refusal of a call that names no enabled operation: a module that is not built in, an
// operation the table refuses by name, or one that it does not know.
Error refusal(const Call& call);

} // namespace ws::core::modules
