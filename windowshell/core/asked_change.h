// A window change the toolkit carries out later than the page asked for it. A page that sets a
// window's size, place or state and then asks for it must get what it set, yet the toolkit and
// the window manager take the change some main-loop turns later, or not at all. The window keeps
// what it asked for and answers it until its toolkit shows the change carried out, or until the
// change has had its time and is taken as refused; from then on the toolkit's own reading is the
// answer.
#pragma once

#include <cstdint>
#include <optional>

namespace ws::core {

// How long a shown window's change may take before its toolkit's reading is believed instead: a
// window manager that refuses a change says nothing, and one that carries it out does so well
// within this even on a loaded machine.
inline constexpr std::int64_t asked_change_time_us = 2'000'000;

template <typename T>
class AskedChange {
public:
    // The change was asked for at `now_us` (a monotonic time).
    void ask(T value, std::int64_t now_us) {
        m_value = value;
        m_asked_at = now_us;
    }
    // The time starts again: a hidden window that is shown carries out what it was asked while
    // hidden only now.
    void restart(std::int64_t now_us) {
        if (m_value)
            m_asked_at = now_us;
    }
    const std::optional<T>& asked() const { return m_value; }

    // What the window answers for this value, given the toolkit's reading of it. The change is
    // done once the reading shows it; a hidden window's change waits for its showing, however
    // long that takes.
    T answer(const T& reading, bool shown, std::int64_t now_us) {
        if (!m_value)
            return reading;
        if (reading == *m_value || (shown && now_us - m_asked_at >= asked_change_time_us)) {
            m_value.reset();
            return reading;
        }
        return *m_value;
    }

private:
    std::optional<T> m_value;
    std::int64_t m_asked_at = 0;
};

} // namespace ws::core
