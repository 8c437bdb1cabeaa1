// Failures as values: a Result<T> holds either a value or a description of what went wrong.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ws {

struct Error {
    std::string message;
};

inline Error error(std::string message) { return Error{std::move(message)}; }

template <typename T> class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Error err) : m_state(std::in_place_index<1>, std::move(err)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const& { return checked_value(); }
    T& value() & { return const_cast<T&>(checked_value()); }
    T&& value() && { return std::move(const_cast<T&>(checked_value())); }
    const T& operator*() const& { return value(); }
    const T* operator->() const { return &value(); }

    const std::string& message() const {
        if (ok())
            std::abort(); // asking a success for its failure is a programmer error
        return std::get<1>(m_state).message;
    }

private:
    const T& checked_value() const {
        if (!ok())
            std::abort(); // reading the value of a failure is a programmer error
        return std::get<0>(m_state);
    }

    std::variant<T, Error> m_state;
};

// A result without a value: success, or a failure with its description.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error err) : m_error(std::move(err.message)) {}

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& message() const {
        if (ok())
            std::abort();
        return *m_error;
    }

private:
    std::optional<std::string> m_error;
};

} // namespace ws

// Passing a failure on to the caller. WS_TRY(name, expression) declares `name` as the Result or
// Status of the expression and returns its message as the caller's failure when it did not
// succeed; after it, `name` holds a success. WS_CHECK(expression) does the same for a result whose
// value is not needed. The first declares a variable in the enclosing scope, so it is a statement
// of its own: it cannot be the lone body of an `if` without braces.
#define WS_TRY(name, ...)                                                                          \
    auto name = (__VA_ARGS__);                                                                     \
    if (!name)                                                                                     \
    return ::ws::error(name.message())

#define WS_CHECK(...)                                                                              \
    do {                                                                                           \
        if (auto ws_check_result_ = (__VA_ARGS__); !ws_check_result_)                              \
            return ::ws::error(ws_check_result_.message());                                        \
    } while (false)
