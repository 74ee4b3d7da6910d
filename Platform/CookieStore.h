#pragma once
// The program's cookie store: libcurl's cookie engine behind a share handle.
// HttpClient's transfers attach the share, so cookies that responses set land
// here and the matching ones go out with later requests. Thread-safe.
#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json.h"

namespace tolva {

struct Cookie {
    std::string name;
    std::string value;
    // A leading "." marks a domain cookie (sent to the domain and its
    // subdomains); without it the cookie is sent to that host only.
    std::string domain;
    std::string path = "/";
    // None for a session cookie.
    std::optional<std::chrono::system_clock::time_point> expires;
    bool secure = false;
    bool httpOnly = false;

    // The cookie as a property list: "Name", "Value", "Domain", "Path",
    // "Expires" (ISO 8601 text in UTC; only for a cookie that has an expiry
    // and when `includeExpires`), "Secure" and "HttpOnly" (booleans).
    Json propertyList(bool includeExpires = true) const;
    // Reads a property list written by propertyList(). Returns none when
    // "Name", "Domain" or "Value" is missing or not a text, when a field
    // holds a tab, a line break or a NUL, or when "Expires" is not a date.
    // A missing "Path" reads as "/"; a missing "Expires" makes a session cookie.
    static std::optional<Cookie> fromPropertyList(const Json& properties);

    bool isExpired(
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

    bool operator==(const Cookie&) const = default;
};

struct CookiePair {
    std::string name;
    std::string value;
};

// The pairs of a "Cookie" header value ("a=1; b=2"), in order. Blanks around
// names and values are dropped and empty pieces skipped; a piece without "="
// has an empty name and the whole piece as its value.
std::vector<CookiePair> splitCookiePairs(std::string_view header);

class CookieStore {
  public:
    // The store that HttpClient::shared() uses.
    static CookieStore& shared();

    CookieStore();
    ~CookieStore();
    CookieStore(const CookieStore&) = delete;
    CookieStore& operator=(const CookieStore&) = delete;

    // Every live cookie in store order: the order in which the cookie engine
    // sends them (longer paths first, then longer domains, then longer names,
    // then the newer cookie first). Expired cookies are left out.
    std::vector<Cookie> cookies() const;
    bool isEmpty() const;
    // The "Cookie" header value that a request to `url` carries from this
    // store: its live cookies whose domain, path and secure flag admit the
    // URL, in store order, as "name=value; name=value". "" when none does or
    // `url` is not an absolute http(s) URL. For a request that must carry
    // them after the store has been emptied.
    std::string cookieHeaderForURL(const std::string& url) const;

    // For a request over plain HTTP: gives `easy` a cookie engine of its own
    // holding this store's live cookies that are not marked Secure, and
    // returns them. libcurl sends Secure cookies over plain HTTP to a
    // loopback host, so such a request cannot use the shared engine.
    std::vector<Cookie> lendCookiesForPlainHttp(CURL* easy) const;
    // Once that request is done: stores the cookies of `easy`'s engine that
    // differ from `lent` (set by its responses) and deletes the lent ones it
    // no longer holds (removed by them).
    void takeBackCookies(CURL* easy, const std::vector<Cookie>& lent);

    // Adds the cookie, replacing one with the same name, domain and path.
    // Returns false (and stores nothing) for a cookie without a name or
    // domain or with a field that holds a tab, a line break or a NUL.
    bool setCookie(const Cookie& cookie);
    // Removes the cookie with that name, domain and path, if any.
    void deleteCookie(const Cookie& cookie);
    void deleteAllCookies();

    // The share handle for HttpClient's easy handles. Owned by the store,
    // valid for its lifetime.
    CURLSH* share() const { return share_; }

  private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data data, void* self);

    CURLSH* share_ = nullptr;
    // The share's own locks, one per kind of shared data.
    std::mutex shareMutexes_[CURL_LOCK_DATA_LAST];
    // A handle attached to the share, used for listing and editing.
    mutable std::mutex editorMutex_;
    CURL* editor_ = nullptr;  // GUARDED_BY(editorMutex_)
};

}  // namespace tolva
