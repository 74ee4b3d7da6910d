// What log lines show of headers and URLs: secrets masked, the rest as is.
#include <gtest/gtest.h>

#include <string>

#include "Platform/Logging.h"

namespace tolva {
namespace {

TEST(LogMasking, HeaderValuesWhoseNameNamesASecretAreMasked) {
    struct Case {
        const char* name;
        const char* value;
        const char* logged;
    };
    const Case cases[] = {
        {"X-Auth-Token", "abc123", "<masked>"},
        {"X-CSRFToken", "abc123", "<masked>"},
        {"x-csrf-token", "abc123", "<masked>"},
        {"X-Api-Key", "abc123", "<masked>"},
        {"X-Client-Secret", "abc123", "<masked>"},
        {"X-Session-Id", "abc123", "<masked>"},
        {"X-PASSWORD", "abc123", "<masked>"},
        {"Set-Cookie", "sessionid=abc123; Path=/", "<masked>"},
        // Cookie names and the authorisation scheme stay readable.
        {"Cookie", "sessionid=abc123; csrftoken=def456", "sessionid=<masked>; csrftoken=<masked>"},
        {"Cookie", "bare", "<masked>"},
        {"Authorization", "Bearer abc123", "Bearer <masked>"},
        {"Proxy-Authorization", "abc123", "<masked>"},
        {"Accept", "application/json", "application/json"},
        {"X-Trace", "t-1", "t-1"},
        {"Velmo-proxy-bypass", "true", "true"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logging::maskedHeaderValue(c.name, c.value), c.logged) << c.name;
    }
}

TEST(LogMasking, QueryValuesWhoseKeyNamesASecretAreMasked) {
    struct Case {
        const char* url;
        const char* logged;
    };
    const Case cases[] = {
        {"http://localhost:1/api/a", "http://localhost:1/api/a"},
        {"http://localhost:1/api/a?", "http://localhost:1/api/a?"},
        {"http://localhost:1/api/a?id=1&sort=name", "http://localhost:1/api/a?id=1&sort=name"},
        {"http://localhost:1/api/a?user=zoe&password=pw&x=1",
         "http://localhost:1/api/a?user=zoe&password=<masked>&x=1"},
        {"https://h/x?access_token=t&csrfmiddlewaretoken=c&API_KEY=k",
         "https://h/x?access_token=<masked>&csrfmiddlewaretoken=<masked>&API_KEY=<masked>"},
        // The key is read decoded; the value masked whatever it holds.
        {"https://h/x?pass%77ord=a%26b&session%5Fid=",
         "https://h/x?pass%77ord=<masked>&session%5Fid=<masked>"},
        // Empty pieces and pieces without "=" stay; the fragment is no query.
        {"https://h/x?&token&a=1&&secret=s#token=frag",
         "https://h/x?&token&a=1&&secret=<masked>#token=frag"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logging::maskedURL(c.url), c.logged) << c.url;
    }
}

}  // namespace
}  // namespace tolva
