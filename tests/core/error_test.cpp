/*
 * Checks that wrapping an error puts its text in place of %w and keeps it as the cause, and that
 * is() finds an error along that chain by identity.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace nodra {
namespace {

TEST(ErrorChain, WrapFormsTheTextAndKeepsTheCause) {
    Error root("listen tcp 0.0.0.0:46849: bind: address already in use");
    Error listener = Error::wrap("fail to create http listener: %w", root);
    Error group = Error::wrap("could not run servers: %w", listener);
    EXPECT_EQ(group.text(),
              "could not run servers: fail to create http listener: listen tcp 0.0.0.0:46849: bind: address already in use");
    ASSERT_NE(group.cause(), nullptr);
    EXPECT_EQ(group.cause()->text(), listener.text());
    ASSERT_NE(group.cause()->cause(), nullptr);
    // Three errors make two links, group to listener to root; root was made from plain text and
    // has no cause.
    EXPECT_EQ(group.cause()->cause()->cause(), nullptr);
}

TEST(ErrorChain, IsLooksThroughEveryCauseByIdentityNotText) {
    Error closed = Error::wrap("http server: %w", ServerClosed());
    EXPECT_TRUE(closed.is(ServerClosed()));
    // The match lies two causes down, and needs every ServerClosed() call to yield the same
    // identity.
    EXPECT_TRUE(Error::wrap("outer: %w", closed).is(ServerClosed()));
    // The same text made afresh is a different error.
    EXPECT_FALSE(Error("http: Server closed").is(ServerClosed()));
    EXPECT_FALSE(Error::wrap("x: %w", Error("y")).is(ServerClosed()));
    EXPECT_EQ(ServerClosed().text(), "http: Server closed");
}

}  // namespace
}  // namespace nodra
