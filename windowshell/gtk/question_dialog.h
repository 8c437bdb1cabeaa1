// The question dialog pages ask through the bridge, on either toolkit: GtkMessageDialog is the
// same widget on both, and only its destruction and its showing differ (toolkit_calls.h).
#pragma once

#include "core/platform.h"

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

namespace ws::gtk {

// Shows the question over `parent` (none: over no window), modal, and answers `done` once: with
// true for the first button, false for the second, and false when the dialog goes without an
// answer (its parent closed, or close_questions). `parent_label` names the window it was asked
// over for close_questions.
void ask_question(GtkWindow* parent, std::string_view parent_label,
                  const core::QuestionDialog& question, std::function<void(bool)> done);

// Ends every question dialog asked over the window `label`, each answering false.
void close_questions(std::string_view label);

} // namespace ws::gtk
