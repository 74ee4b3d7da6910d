/*
 * Tests RequestLatch, a one-shot gate: enter it, release it with leave (possibly from another
 * thread), wait on it, or give it up with abandon. Tests RequestLatchSet, which claims the latches
 * created while an Installation of it is in scope and can abandon all of them. Also checks header
 * replacement in LocalResponse and query reading in LocalRequest::param.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Classes/Networking/RequestLatch.h"
#include "Classes/Networking/LocalHTTP.h"

namespace tolva {
namespace {

// wait returns after the first leave. A second leave raises releaseCount to 2 but changes nothing
// else, and a wait on a released latch returns at once.
TEST(RequestLatch, WaitReturnsOnceReleasedAndExtraReleasesAreCountedNotHonoured) {
    auto latch = RequestLatch::create();
    latch->enter();
    EXPECT_FALSE(latch->released());
    // The lambda copies the shared_ptr, so the latch stays alive on the releasing thread.
    std::thread releaser([latch] { latch->leave(); });
    latch->wait();
    releaser.join();
    EXPECT_TRUE(latch->released());
    latch->leave();
    EXPECT_EQ(latch->releaseCount(), 2);
    latch->wait();  // still released, returns at once
}

// abandon returns true for a latch not yet released and false for one already left. A leave after
// abandon is still counted but does not mark the latch released.
TEST(RequestLatch, AbandonEndsTheWaitAndALaterReleaseIsStillCounted) {
    auto latch = RequestLatch::create();
    latch->enter();
    std::thread waiter([latch] { latch->wait(); });
    EXPECT_TRUE(latch->abandon());  // it was waited for
    waiter.join();
    EXPECT_TRUE(latch->abandoned());
    EXPECT_FALSE(latch->released());
    latch->leave();  // the completion that comes too late
    EXPECT_EQ(latch->releaseCount(), 1);

    auto done = RequestLatch::create();
    done->enter();
    done->leave();
    EXPECT_FALSE(done->abandon());  // nothing waited any more
}

// gaveUp is false when the only latch was released before abandonAll. It is true when the latch
// was still waiting then, or was created inside the Installation after abandonAll, which is why
// that waiter's wait still returns.
TEST(RequestLatchSet, GivesUpOnARequestOnlyWhenALatchOfItStillWaits) {
    enum class When { ReleasedBefore, WaitingAtAbandon, MadeAfterAbandon };
    struct Case {
        When when;
        bool gaveUp;
    } cases[] = {{When::ReleasedBefore, false},
                 {When::WaitingAtAbandon, true},
                 {When::MadeAfterAbandon, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.when));
        auto exchange = std::make_shared<int>(42);
        std::weak_ptr<int> weakExchange = exchange;
        std::shared_ptr<RequestLatch> latch;
        {
            // The set takes the sole ownership of the exchange, so weakExchange shows when the
            // last owner lets it go.
            RequestLatchSet set(std::move(exchange));
            {
                // Latches are created only while this Installation lives, which ties them to the
                // set.
                RequestLatchSet::Installation installed(set);
                if (c.when == When::MadeAfterAbandon) set.abandonAll();
                latch = RequestLatch::create();
            }
            latch->enter();
            if (c.when == When::ReleasedBefore) latch->leave();
            std::thread waiter([latch] { latch->wait(); });
            if (c.when != When::MadeAfterAbandon) set.abandonAll();
            waiter.join();
            EXPECT_EQ(set.gaveUp(), c.gaveUp);
            // Once the Installation has ended, a new latch is not abandoned even after abandonAll.
            EXPECT_FALSE(RequestLatch::create()->abandoned());  // not installed here any more
        }
        // The latch keeps the request's objects for its completion.
        EXPECT_FALSE(weakExchange.expired());
        // The set is already gone here, so dropping this latch releases the exchange.
        latch.reset();
        EXPECT_TRUE(weakExchange.expired());
    }
}

// Header names match without regard to case: the second set replaces the first entry and keeps one
// header. touched turns true once a header is set.
TEST(LocalResponse, SecondSetOfAHeaderReplacesTheFirstWhateverItsCase) {
    LocalResponse response;
    EXPECT_FALSE(response.touched());
    response.setHeader("Velmo-data-source", "proxy");
    response.setHeader("velmo-data-source", "cached");
    ASSERT_EQ(response.headers().size(), 1u);
    EXPECT_EQ(response.header("VELMO-DATA-SOURCE"), "cached");
    EXPECT_TRUE(response.touched());
}

// The last occurrence of a key wins and "%41" is decoded, but "+" is not turned into a space,
// unlike the request description helpers.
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
