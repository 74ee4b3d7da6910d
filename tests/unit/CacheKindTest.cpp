/*
 * Checks CachedURL::typeOfQueryWithURL against a table of request URLs, each parsed with
 * Url::parse first. The cases show the rules: a path under "/api/form/" with a further segment is
 * a form table; a last segment of exactly "prefill" is a prefill, with a trailing slash or a query
 * still allowed; case differences, other prefixes and a bare "/api/form" are other responses;
 * percent escapes count as the characters they encode.
 */
#include <gtest/gtest.h>

#include <string>

#include "Classes/Model/CachedURL.h"
#include "Platform/Url.h"

namespace tolva {
namespace {

// One URL text and the kind it must yield.
struct KindCase {
    const char* url;
    int kind;
};

TEST(CacheKind, OfRequestURL) {
    const KindCase cases[] = {
        {"http://localhost:36869/api/form/patient", kCacheKindFormTable},
        {"http://localhost:36869/api/form/patient?filter=name:Ann", kCacheKindFormTable},
        {"http://localhost:36869/api/form/patient/12", kCacheKindFormTable},
        {"http://localhost:36869/api/form/patient/prefill", kCacheKindPrefill},
        {"http://localhost:36869/api/form/patient/prefill/", kCacheKindPrefill},
        {"http://localhost:36869/api/form/patient/prefill?patient_id=3", kCacheKindPrefill},
        {"http://localhost:36869/api/form/prefill", kCacheKindPrefill},
        {"http://localhost:36869/api/form/patient/Prefill", kCacheKindFormTable},
        {"http://localhost:36869/api/form/patient/prefills", kCacheKindFormTable},
        // The prefix needs a segment after it once a trailing slash is dropped.
        {"http://localhost:36869/api/form", kCacheKindOtherResponse},
        {"http://localhost:36869/api/form/", kCacheKindOtherResponse},
        {"http://localhost:36869/API/form/patient", kCacheKindOtherResponse},
        {"http://localhost:36869/api/Form/patient", kCacheKindOtherResponse},
        {"http://localhost:36869/api/formx/patient", kCacheKindOtherResponse},
        {"http://localhost:36869/api/version/x", kCacheKindOtherResponse},
        {"http://localhost:36869/api/status", kCacheKindOtherResponse},
        {"http://localhost:36869/api/dsl/drugs", kCacheKindOtherResponse},
        {"http://localhost:36869/", kCacheKindOtherResponse},
        // Escapes are decoded before the prefix is tested.
        {"http://localhost:36869/api%2Fform%2Fpatient", kCacheKindFormTable},
        {"http://localhost:36869/api/form/patient/pre%66ill", kCacheKindPrefill},
    };
    // A fatal check on a failed parse keeps `*url` from being read when empty, and every check
    // names its URL so a failing case is easy to find.
    for (const auto& c : cases) {
        const auto url = Url::parse(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(CachedURL::typeOfQueryWithURL(*url), c.kind) << c.url;
    }
}

}  // namespace
}  // namespace tolva
