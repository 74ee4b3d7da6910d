// The sanitizer build checks our programs' dynamic types, shared_ptr's
// control blocks included: the one UBSan suppression (a report that WebKit's
// own control blocks cause) belongs to the programs that load WebKit alone.
#include <gtest/gtest.h>

#include <memory>

namespace tolva {
namespace {

// An object with a vtable of its own, in the layout of a control block
// (two counts after the vptr, both 1: the last reference).
struct NotAControlBlock {
    virtual ~NotAControlBlock() = default;
    virtual void first() {}
    virtual void second() {}
    int useCount = 1;
    int weakCount = 1;
};

// Releases `block` as code built without the check does (as WebKit's
// libraries do): only the control block's own member can see the type.
__attribute__((no_sanitize("vptr"))) void releaseUnchecked(void* block) {
    static_cast<std::_Sp_counted_base<>*>(block)->_M_release();
}

TEST(UndefinedBehaviorChecks, AControlBlockOfTheWrongTypeIsReported) {
#ifndef TOLVA_SANITIZED
    GTEST_SKIP() << "a build without the sanitizers";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(releaseUnchecked(new NotAControlBlock),
                 "runtime error: .* address .* which does not point to an object of type "
                 "'std::_Sp_counted_base");
}

}  // namespace
}  // namespace tolva
