#include <gtest/gtest.h>

#include <thread>

#include "Classes/Networking/RequestLatch.h"
#include "Classes/Networking/LocalHTTP.h"

namespace tolva {
namespace {

TEST(RequestLatch, WaitReturnsOnceReleasedAndExtraReleasesAreCountedNotHonoured) {
    auto latch = RequestLatch::create();
    latch->enter();
    EXPECT_FALSE(latch->released());
    std::thread releaser([latch] { latch->leave(); });
    latch->wait();
    releaser.join();
    EXPECT_TRUE(latch->released());
    latch->leave();
    EXPECT_EQ(latch->releaseCount(), 2);
    latch->wait();  // still released, returns at once
}

TEST(LocalResponse, SecondSetOfAHeaderReplacesTheFirstWhateverItsCase) {
    LocalResponse response;
    EXPECT_FALSE(response.touched());
    response.setHeader("Velmo-data-source", "proxy");
    response.setHeader("velmo-data-source", "cached");
    ASSERT_EQ(response.headers().size(), 1u);
    EXPECT_EQ(response.header("VELMO-DATA-SOURCE"), "cached");
    EXPECT_TRUE(response.touched());
}

TEST(LocalRequest, ParamReadsTheQueryAsTheEmbeddedServerDoes) {
    LocalRequest request;
    request.url = *Url::parse("http://localhost:36869/api/sync?callback=a&x=1+2&callback=b.c&e=%41");
    EXPECT_EQ(request.param("callback"), "b.c");  // a later piece replaces an earlier
    EXPECT_EQ(request.param("x"), "1+2");         // "+" stays a plus sign
    EXPECT_EQ(request.param("e"), "A");
    EXPECT_EQ(request.param("missing"), std::nullopt);
}

}  // namespace
}  // namespace tolva
