// The messages between the views and the bridge's web process extension.
#pragma once

#include <cstddef>

namespace ws::gtk::messages {

// Page to view: the calls posted since the last batch, each as (document token, call id,
// document address, message text).
inline constexpr const char* calls_message = "calls";
inline constexpr const char* calls_type = "a(ttss)";
// View to page: answers, each as (document token, call id, answer JSON text).
inline constexpr const char* answers_message = "answers";
inline constexpr const char* answers_type = "a(tts)";
// View to page: one event's JSON text.
inline constexpr const char* event_message = "event";
// A batch leaves at once when it holds this many calls or answers, so that both sides keep
// working while the other one does, or when its texts reach this size, so that big messages
// are not held together in one.
inline constexpr std::size_t batch_calls = 16;
inline constexpr std::size_t batch_bytes = std::size_t{1} << 20;

} // namespace ws::gtk::messages
