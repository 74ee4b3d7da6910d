#pragma once
// The request and response objects that the local server's route handlers
// work on. Both belong to the server for the duration of one request, and
// to the request's latches after it (see RequestLatch). Header names compare
// without regard to letter case.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Url.h"

namespace tolva {

class LocalRequest {
public:
    std::string method;
    // The full URL as received: "http", host and port from the request, path, query.
    Url url;
    std::vector<std::pair<std::string, std::string>> headers;
    // As received, never copied on its way to the handler.
    std::string body;

    // The first value of that header, or none.
    std::optional<std::string> header(const std::string& name) const;
    // How many times that header was sent.
    size_t headerCount(const std::string& name) const;
    // The server's reading of the query: pieces split at "&", key and value
    // at the first "=", percent escapes decoded ("+" stays a plus sign), a
    // later piece with the same key replacing an earlier one.
    std::optional<std::string> param(const std::string& name) const;
};

class LocalResponse {
public:
    // A status of 0 counts as none.
    void setStatus(int status);
    // A second set of the same name replaces the first.
    void setHeader(const std::string& name, const std::string& value);
    void setBody(std::string body);

    int status() const { return status_; }
    const std::string& body() const { return body_; }
    // Moves the body out, leaving it empty (the server, to send it).
    std::string takeBody();
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    std::optional<std::string> header(const std::string& name) const;
    // Whether the handler set a status, a header or a body.
    bool touched() const { return touched_; }

private:
    int status_ = 0;
    std::string body_;
    std::vector<std::pair<std::string, std::string>> headers_;
    bool touched_ = false;
};

}  // namespace tolva
