#pragma once
#include <string>

namespace tolva {

// The one error value that crosses module boundaries. `message` is the
// user-facing text (the "message" entry of the completion callbacks).
struct Error {
    std::string domain;
    int code = 0;
    std::string message;

    std::string toString() const { return domain + " " + std::to_string(code) + ": " + message; }
};

}  // namespace tolva
