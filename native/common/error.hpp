// The plain error that a tool core throws when a call fails in a way the
// caller must see: a Python exception type, named without Python, and its
// one text. The entry guard of the binding layer raises it as that type.
#pragma once

#include <exception>
#include <string>

namespace splat {

enum class ErrorType {
    ValueError,
    OSError,  // plain OSError, never a subclass
    RuntimeError,
    KeyboardInterrupt,
    TypeError,
    AttributeError,
    SystemError,
};

class Error : public std::exception {
public:
    Error(ErrorType type, std::string text) : type_(type), text_(std::move(text)) {}

    ErrorType type() const noexcept { return type_; }
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    ErrorType type_;
    std::string text_;
};

[[noreturn]] inline void raise_error(ErrorType type, std::string text) {
    throw Error(type, std::move(text));
}

}  // namespace splat
