/*
 * Keeps the program's cookies in libcurl's cookie engine behind a share handle, and converts
 * between Cookie values and the engine's tab-separated listing lines. Reads go through the editor
 * handle: cookies() asks it for the engine's listing, drops unreadable lines and expired cookies,
 * and sorts the rest into send order. Writes feed one listing line at a time back through
 * CURLOPT_COOKIELIST, holding editorMutex_. The share's lock callbacks guard the engine against
 * transfers that use it on other threads. A plain HTTP request gets a private engine filled from
 * the store, and its changes are merged back afterwards by comparing listings.
 */
#include "Platform/CookieStore.h"

#include <glib.h>

#include <algorithm>

#include "Platform/Logging.h"
#include "Platform/Text.h"
#include "Platform/Url.h"

namespace tolva {
namespace {

using Clock = std::chrono::system_clock;

bool hasForbiddenCharacter(const std::string& text) {
    // The explicit length 4 keeps the NUL in the character set; a plain literal would end the set
    // at the NUL.
    return text.find_first_of(std::string("\t\r\n\0", 4)) != std::string::npos;
}

std::string bareDomain(const std::string& domain) {
    // Example: ".example.org" gives "example.org", while "." gives "", which isStorable refuses.
    return !domain.empty() && domain[0] == '.' ? domain.substr(1) : domain;
}

// One line of the engine's listing (Netscape format): domain, include
// subdomains, path, secure, expiry (0 for a session cookie), name, value.
std::optional<Cookie> parseNetscapeLine(const std::string& line) {
    static const std::string kHttpOnlyPrefix = "#HttpOnly_";
    std::string rest = line;
    Cookie cookie;
    // A "#HttpOnly_" prefix marks an HttpOnly cookie in the listing, and it is removed before the
    // fields are split.
    if (rest.starts_with(kHttpOnlyPrefix)) {
        cookie.httpOnly = true;
        rest.erase(0, kHttpOnlyPrefix.size());
    }
    std::vector<std::string> fields;
    size_t start = 0;
    // Exactly six tabs are taken, and everything after the sixth, tabs included, is the value. A
    // line with fewer than six tabs is rejected whole.
    while (fields.size() < 6) {
        const size_t tab = rest.find('\t', start);
        if (tab == std::string::npos) return std::nullopt;
        fields.push_back(rest.substr(start, tab - start));
        start = tab + 1;
    }
    cookie.value = rest.substr(start);
    const bool tailMatch = fields[1] == "TRUE";
    cookie.domain = fields[0];
    // A subdomain-matching entry always carries a leading dot here, so admits() and netscapeLine
    // see the same marker: "example.org" with TRUE becomes ".example.org".
    if (tailMatch && !cookie.domain.starts_with(".")) cookie.domain = "." + cookie.domain;
    cookie.path = fields[2];
    cookie.secure = fields[3] == "TRUE";
    // strtoll gives 0 for text it cannot read, so a malformed expiry reads as a session cookie.
    const long long expires = std::strtoll(fields[4].c_str(), nullptr, 10);
    if (expires != 0) cookie.expires = Clock::from_time_t(static_cast<time_t>(expires));
    cookie.name = fields[5];
    return cookie;
}

std::string netscapeLine(const Cookie& cookie) {
    long long expires = 0;
    if (cookie.expires) {
        expires = static_cast<long long>(Clock::to_time_t(*cookie.expires));
        // 0 would make it a session cookie; anything before now is expired.
        if (expires <= 0) expires = 1;
    }
    // The include-subdomains field comes from the leading dot alone, mirroring parseNetscapeLine,
    // and the domain is written with its dot.
    const bool tailMatch = cookie.domain.starts_with(".");
    // An empty path is written as "/", so the line never has an empty path field.
    return fmt::format("{}{}\t{}\t{}\t{}\t{}\t{}\t{}", cookie.httpOnly ? "#HttpOnly_" : "",
                       cookie.domain, tailMatch ? "TRUE" : "FALSE",
                       cookie.path.empty() ? "/" : cookie.path, cookie.secure ? "TRUE" : "FALSE",
                       expires, cookie.name, cookie.value);
}

bool isStorable(const Cookie& cookie) {
    // A name is required, and the domain must still have characters once its leading dot is
    // removed.
    if (cookie.name.empty() || bareDomain(cookie.domain).empty()) return false;
    for (const std::string* field : {&cookie.name, &cookie.value, &cookie.domain, &cookie.path}) {
        if (hasForbiddenCharacter(*field)) return false;
    }
    // An '=', ';' or space in a name, or a ';' in a value, would change where the pair splits when
    // a Cookie header is read back.
    if (cookie.name.find_first_of("=; ") != std::string::npos) return false;
    if (cookie.value.find(';') != std::string::npos) return false;
    // The path must be empty (written as "/") or start with '/'.
    return cookie.path.empty() || cookie.path[0] == '/';
}

// Whether a request to `host` and `path` carries the cookie (RFC 6265
// domain and path matching, as the engine does it).
bool admits(const Cookie& cookie, const std::string& host, const std::string& path) {
    const bool domainCookie = cookie.domain.starts_with(".");
    const std::string domain = lowercaseASCII(bareDomain(cookie.domain));
    // Example: ".example.org" matches "example.org" and "a.example.org" but not "badexample.org",
    // because the character before the suffix must be a dot. Without the leading dot, only
    // "example.org" itself matches.
    const bool domainMatches =
        host == domain || (domainCookie && host.size() > domain.size() &&
                           host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
    if (!domainMatches) return false;
    // The engine drops a trailing "/" of a cookie's path before it compares.
    std::string cookiePath = cookie.path.empty() ? std::string("/") : cookie.path;
    // Example: the cookie path "/docs/" becomes "/docs", while the root "/" is kept as it is.
    if (cookiePath.size() > 1 && cookiePath.back() == '/') cookiePath.pop_back();
    if (!path.starts_with(cookiePath)) return false;
    // A prefix matches only at a segment boundary: "/docs" admits "/docs" and "/docs/a" but not
    // "/docsx". The root "/" ends in '/' and admits every path that starts with it.
    return path.size() == cookiePath.size() || cookiePath.back() == '/' ||
           path[cookiePath.size()] == '/';
}

std::string formatDate(Clock::time_point time) {
    // Glib returns null for a time it cannot represent, and the text is then empty.
    GDateTime* date = g_date_time_new_from_unix_utc(Clock::to_time_t(time));
    if (!date) return {};
    gchar* text = g_date_time_format(date, "%Y-%m-%dT%H:%M:%SZ");
    std::string result = text ? text : "";
    g_free(text);
    g_date_time_unref(date);
    return result;
}

std::optional<Clock::time_point> parseDate(const std::string& text) {
    // With no default zone passed, glib refuses text that has no zone offset, and fractions of a
    // second are dropped by the Unix conversion.
    GDateTime* date = g_date_time_new_from_iso8601(text.c_str(), nullptr);
    if (!date) return std::nullopt;
    const gint64 seconds = g_date_time_to_unix(date);
    g_date_time_unref(date);
    return Clock::from_time_t(static_cast<time_t>(seconds));
}

}  // namespace

// ---------------------------------------------------------------- pairs

std::vector<CookiePair> splitCookiePairs(std::string_view header) {
    // Example: " a = 1 ;; b=2; c " gives (a, 1), (b, 2) and ("", c).
    std::vector<CookiePair> pairs;
    while (!header.empty()) {
        const size_t semicolon = header.find(';');
        const std::string_view piece = trimWhitespace(header.substr(0, semicolon));
        // The header advances before the empty-piece check, so skipping an empty piece cannot loop
        // forever.
        header =
            semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
        if (piece.empty()) continue;
        const size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            pairs.push_back({std::string(), std::string(piece)});
        } else {
            pairs.push_back({std::string(trimWhitespace(piece.substr(0, equals))),
                             std::string(trimWhitespace(piece.substr(equals + 1)))});
        }
    }
    return pairs;
}

// ---------------------------------------------------------------- Cookie

Json Cookie::propertyList(bool includeExpires) const {
    Json properties = Json::object();
    properties["Name"] = name;
    properties["Value"] = value;
    properties["Domain"] = domain;
    properties["Path"] = path;
    // Dates go out in UTC as whole seconds, which parseDate reads back.
    if (includeExpires && expires) properties["Expires"] = formatDate(*expires);
    properties["Secure"] = secure;
    properties["HttpOnly"] = httpOnly;
    return properties;
}

std::optional<Cookie> Cookie::fromPropertyList(const Json& properties) {
    if (!properties.is_object()) return std::nullopt;
    // text() yields only string members and flag() only a true boolean, so a member of any other
    // type counts as absent or false.
    auto text = [&](const char* key) -> const Json* {
        auto it = properties.find(key);
        return it != properties.end() && it->is_string() ? &*it : nullptr;
    };
    auto flag = [&](const char* key) {
        auto it = properties.find(key);
        return it != properties.end() && it->is_boolean() && it->get<bool>();
    };
    const Json* name = text("Name");
    const Json* value = text("Value");
    const Json* domain = text("Domain");
    if (!name || !value || !domain) return std::nullopt;
    Cookie cookie;
    cookie.name = name->get<std::string>();
    cookie.value = value->get<std::string>();
    cookie.domain = domain->get<std::string>();
    if (const Json* path = text("Path")) cookie.path = path->get<std::string>();
    // An "Expires" key that is present but not a string, or not a date, rejects the whole list. A
    // bad "Path" falls back to "/" instead.
    if (properties.contains("Expires")) {
        const Json* expires = text("Expires");
        if (!expires) return std::nullopt;
        cookie.expires = parseDate(expires->get<std::string>());
        if (!cookie.expires) return std::nullopt;
    }
    cookie.secure = flag("Secure");
    cookie.httpOnly = flag("HttpOnly");
    // These are the same checks setCookie makes, so a cookie read here passes setCookie's own
    // check.
    if (!isStorable(cookie)) return std::nullopt;
    return cookie;
}

// A cookie whose expiry equals now already counts as expired; a session cookie never does.
bool Cookie::isExpired(Clock::time_point now) const { return expires && *expires <= now; }

// ---------------------------------------------------------------- CookieStore

CookieStore& CookieStore::shared() {
    // Never destroyed: the network thread of the shared client uses it until exit.
    static CookieStore* store = new CookieStore();
    return *store;
}

CookieStore::CookieStore() {
    // Global libcurl setup comes before the first handle is made.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    // The lock callbacks get `this` as user data, so each store locks its own mutexes. Only cookie
    // data is shared.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CookieStore::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CookieStore::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    // In this file the editor is used only for listing the shared engine and editing it through
    // CURLOPT_COOKIELIST.
    editor_ = curl_easy_init();
    curl_easy_setopt(editor_, CURLOPT_SHARE, share_);
}

CookieStore::~CookieStore() {
    // The editor is cleaned up before the share it is attached to.
    curl_easy_cleanup(editor_);
    curl_share_cleanup(share_);
}

void CookieStore::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // There is one mutex per curl_lock_data kind. The access mode is ignored, so shared reads also
    // lock exclusively.
    static_cast<CookieStore*>(self)->shareMutexes_[data].lock();
}

void CookieStore::unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CookieStore*>(self)->shareMutexes_[data].unlock();
}

namespace {

// The live cookies of an engine's listing, in store order: the engine lists
// each domain's cookies oldest first and sends them with longer paths first,
// then longer domains, then longer names, then the newer cookie first.
std::vector<Cookie> cookiesInStoreOrder(struct curl_slist* list) {
    // Each cookie is paired with its position in the listing, which serves as the last tie-break.
    std::vector<std::pair<Cookie, size_t>> listed;
    const auto now = Clock::now();
    for (auto* item = list; item; item = item->next) {
        auto cookie = parseNetscapeLine(item->data);
        // Unreadable lines and expired cookies are dropped here, so cookies() and
        // cookieHeaderForURL never see them.
        if (cookie && !cookie->isExpired(now))
            listed.emplace_back(std::move(*cookie), listed.size());
    }
    // Example: paths "/a/b" and "/" put the "/a/b" cookie first. Equal path, domain and name
    // lengths put the later-listed cookie first. Because the indexes are distinct, the order is
    // fixed even though std::sort is not stable.
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
        if (a.first.path.size() != b.first.path.size()) {
            return a.first.path.size() > b.first.path.size();
        }
        const size_t domainA = bareDomain(a.first.domain).size();
        const size_t domainB = bareDomain(b.first.domain).size();
        if (domainA != domainB) return domainA > domainB;
        if (a.first.name.size() != b.first.name.size()) {
            return a.first.name.size() > b.first.name.size();
        }
        return a.second > b.second;
    });
    std::vector<Cookie> result;
    result.reserve(listed.size());
    for (auto& entry : listed) result.push_back(std::move(entry.first));
    return result;
}

std::vector<Cookie> engineCookies(CURL* easy) {
    struct curl_slist* list = nullptr;
    // A failed listing reads as no cookies. The list is freed only after parsing, because the
    // parsed cookies copy its text.
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK) return {};
    std::vector<Cookie> cookies = cookiesInStoreOrder(list);
    curl_slist_free_all(list);
    return cookies;
}

bool sameCookie(const Cookie& a, const Cookie& b) {
    // Name, domain and path identify a cookie, matching setCookie's replacement rule; value,
    // expiry and flags are not compared.
    return a.name == b.name && a.domain == b.domain && a.path == b.path;
}

}  // namespace

std::vector<Cookie> CookieStore::cookies() const {
    // editorMutex_ serialises use of the editor handle, while the share's own locks still guard
    // the engine against transfers.
    std::lock_guard<std::mutex> guard(editorMutex_);
    return engineCookies(editor_);
}

// Every cookie is listed and parsed just to test whether there are none.
bool CookieStore::isEmpty() const { return cookies().empty(); }

std::string CookieStore::cookieHeaderForURL(const std::string& url) const {
    const std::optional<Url> parsed = Url::parse(url);
    // Anything other than an absolute http or https URL yields an empty header.
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) return {};
    const std::string host = lowercaseASCII(parsed->host);
    const bool secure = parsed->scheme == "https";
    std::string header;
    for (const Cookie& cookie : cookies()) {
        // Secure cookies go only over https, and every cookie must also pass domain and path
        // matching.
        if ((cookie.secure && !secure) || !admits(cookie, host, parsed->path)) continue;
        if (!header.empty()) header += "; ";
        header += cookie.name + "=" + cookie.value;
    }
    return header;
}

std::vector<Cookie> CookieStore::lendCookiesForPlainHttp(CURL* easy) const {
    std::vector<Cookie> lent = cookies();
    std::erase_if(lent, [](const Cookie& cookie) { return cookie.secure; });
    // An empty COOKIEFILE turns on easy's cookie engine without reading any file.
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    // Oldest first, so that the engine's newer-first order is the store's.
    for (auto it = lent.rbegin(); it != lent.rend(); ++it) {
        curl_easy_setopt(easy, CURLOPT_COOKIELIST, netscapeLine(*it).c_str());
    }
    return lent;
}

void CookieStore::takeBackCookies(CURL* easy, const std::vector<Cookie>& lent) {
    // held is easy's listing after the request, with expired cookies already dropped.
    const std::vector<Cookie> held = engineCookies(easy);
    for (const Cookie& cookie : lent) {
        // A lent cookie counts as kept when any held cookie has its name, domain and path, even if
        // its value changed.
        const bool kept = std::any_of(held.begin(), held.end(),
                                      [&](const Cookie& h) { return sameCookie(h, cookie); });
        // A lent cookie missing from held was removed or expired by the responses, so the store
        // drops it too.
        if (!kept) deleteCookie(cookie);
    }
    for (const Cookie& cookie : held) {
        // Full equality is used here, so a held cookie with a changed value or expiry differs from
        // its lent copy and is stored in its place.
        if (std::find(lent.begin(), lent.end(), cookie) == lent.end()) setCookie(cookie);
    }
}

bool CookieStore::setCookie(const Cookie& cookie) {
    if (!isStorable(cookie)) {
        VLOG_WARN("Refusing a malformed cookie");
        return false;
    }
    const std::string line = netscapeLine(cookie);
    std::lock_guard<std::mutex> guard(editorMutex_);
    // Returns false when the engine refuses the line.
    return curl_easy_setopt(editor_, CURLOPT_COOKIELIST, line.c_str()) == CURLE_OK;
}

void CookieStore::deleteCookie(const Cookie& cookie) {
    if (!isStorable(cookie)) return;
    // The engine has no single-cookie removal: an expired copy replaces the
    // cookie, is never sent and is left out of every listing.
    Cookie expired = cookie;
    // Second 1 after 1970 is long past, so the engine treats the copy as expired at once.
    expired.expires = Clock::from_time_t(1);
    const std::string line = netscapeLine(expired);
    std::lock_guard<std::mutex> guard(editorMutex_);
    curl_easy_setopt(editor_, CURLOPT_COOKIELIST, line.c_str());
}

void CookieStore::deleteAllCookies() {
    std::lock_guard<std::mutex> guard(editorMutex_);
    // "ALL" clears every cookie of the shared engine, session cookies included.
    curl_easy_setopt(editor_, CURLOPT_COOKIELIST, "ALL");
}

}  // namespace tolva
