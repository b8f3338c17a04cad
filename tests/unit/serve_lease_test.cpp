/*
 * Checks Lease, which lets one client at a time move the gimbal: take hands control to an operator
 * and reports who lost it and who gained it, release and gone give it back, and may_move explains
 * why a client may not move.
 */
#include <gtest/gtest.h>

#include "serve/lease.hpp"

namespace {

using vizizaru::serve::Lease;
using vizizaru::serve::LeaseChange;
using vizizaru::serve::Role;

TEST(Lease, OnePilotAtATimeTakingMovesItAndBothAreNamed) {
    Lease lease;
    EXPECT_FALSE(lease.may_move(1));
    EXPECT_EQ(lease.take(1, Role::operator_).value(), (LeaseChange{std::nullopt, 1}));
    EXPECT_TRUE(lease.may_move(1));
    // Taking control while already the pilot is no change, so the result is nullopt and not an
    // error.
    EXPECT_EQ(lease.take(1, Role::operator_).value(), std::nullopt);  // already the pilot
    EXPECT_EQ(lease.take(2, Role::operator_).value(), (LeaseChange{1, 2}));
    EXPECT_FALSE(lease.may_move(1));
    EXPECT_EQ(lease.may_move(1).error(), "another client has control; take it first");
    EXPECT_TRUE(lease.may_move(2));
}

TEST(Lease, AViewerNeverTakesItAndOnlyThePilotGivesItBack) {
    Lease lease;
    auto refused = lease.take(3, Role::viewer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "a viewer cannot take control; it may stop");
    ASSERT_TRUE(lease.take(1, Role::operator_));
    // A release or departure from anyone but the pilot changes nothing.
    EXPECT_EQ(lease.release(2), std::nullopt);
    EXPECT_EQ(lease.gone(3), std::nullopt);
    EXPECT_EQ(lease.pilot(), 1u);
    EXPECT_EQ(lease.gone(1), (LeaseChange{1, std::nullopt}));
    EXPECT_EQ(lease.pilot(), std::nullopt);
    EXPECT_EQ(lease.may_move(1).error(), "nobody has control; take it first");
}

}  // namespace
