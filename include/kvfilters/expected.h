// Errors as values: what a tool, reader or writer returns instead of reporting.
//
// An Error carries a code (which front ends turn into their own outcome: an
// exit status, a result code, a Python exception) and the message text people
// are shown, exactly as the system words it. Expected<T> holds either a value
// or an Error; Expected<void> only says whether it worked.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kv {

enum class ErrorCode : int {
    invalid = 1,    // bad input or options: nothing was run (command line: exit 2)
    failed = 2,     // the work was tried and did not succeed (exit 1)
    cancelled = 3,  // the user asked to stop (exit 130)
    noMemory = 4,   // a block could not be had (exit 1)
};

struct Error {
    ErrorCode code = ErrorCode::failed;
    std::string message;
};

inline Error invalidInput(std::string message) { return {ErrorCode::invalid, std::move(message)}; }
inline Error failure(std::string message) { return {ErrorCode::failed, std::move(message)}; }
inline Error cancellation() { return {ErrorCode::cancelled, "cancelled"}; }

template <class T>
class [[nodiscard]] Expected {
  public:
    static_assert(!std::is_same_v<T, Error>);
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(v_); }
    Error& error() { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Expected<void> {
  public:
    Expected() = default;
    Expected(Error error) : ok_(false), error_(std::move(error)) {}

    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Error& error() const { return error_; }
    Error& error() { return error_; }

  private:
    bool ok_ = true;
    Error error_;
};

}  // namespace kv
