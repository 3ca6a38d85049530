// Writing the reply to an access event.
#include "terminal/model_json.h"

#include <gtest/gtest.h>

#include <string>

namespace nodra::model {
namespace {

// EXPECT_TRUE records a failed write without stopping, and ASSERT_TRUE can't be used in a function
// that returns a value. The fallback text then makes the caller's comparison fail too, instead of
// reading an empty result.
std::string written(const AccessResponse& r) {
    auto text = write(r);
    EXPECT_TRUE(text);
    return text.value_or("<failed>");
}

TEST(WriteAccessResponse, TheGrantedReply) {
    AccessResponse r;
    r.Message = "Access granted";
    // The timeout is written as a whole count of nanoseconds, so 5 s becomes 5000000000.
    r.Action = model::Action{.Output = "1", .Input = "", .Timeout = std::chrono::seconds(5)};
    const std::string text = written(r);
    EXPECT_EQ(text, R"({"user":null,"message":"Access granted",)"
                    R"("action":{"output":"1","input":"","timeout":5000000000},"confirmation":null})");
    // The exact length also pins that no newline follows the closing brace.
    EXPECT_EQ(text.size(), 116u);
}

TEST(WriteAccessResponse, EveryMemberEvenWhenEmpty) {
    AccessResponse r;
    EXPECT_EQ(written(r), R"({"user":null,"message":"","action":null,"confirmation":null})");

    // An optional that is set but holds only defaults is written as a full object, not as null.
    r.Confirmation = model::Confirmation{.Code = "", .Confirmed = false};
    r.Action = model::Action{};
    EXPECT_EQ(written(r), R"({"user":null,"message":"","action":{"output":"","input":"","timeout":0},)"
                          R"("confirmation":{"code":"","confirmed":false}})");

    // A negative timeout is written as it stands, neither clamped nor rejected.
    r.Confirmation = model::Confirmation{.Code = "C-1", .Confirmed = true};
    r.Action = model::Action{.Output = "", .Input = "2", .Timeout = std::chrono::nanoseconds(-1)};
    EXPECT_EQ(written(r), R"({"user":null,"message":"","action":{"output":"","input":"2","timeout":-1},)"
                          R"("confirmation":{"code":"C-1","confirmed":true}})");
}

TEST(WriteAccessResponse, TextIsSafeInsideHTML) {
    AccessResponse r;
    r.Message = "<b>\"Tom\" & 'Jerry'</b>\n";
    r.Confirmation = model::Confirmation{.Code = "a<b", .Confirmed = false};
    r.Action = model::Action{.Output = ">", .Input = "&", .Timeout = {}};
    EXPECT_EQ(written(r), R"({"user":null,"message":"\u003cb\u003e\"Tom\" \u0026 'Jerry'\u003c/b\u003e\n",)"
                          R"("action":{"output":"\u003e","input":"\u0026","timeout":0},)"
                          R"("confirmation":{"code":"a\u003cb","confirmed":false}})");
}

TEST(WriteAccessResponse, PresentUserIsTagJSON) {
    AccessResponse r;
    // A user with no fields set gives {}, whereas a null pointer gives null. Unset user fields are
    // left out, unlike the reply's own members.
    r.User = std::make_unique<Tamsel::model::User>();
    EXPECT_EQ(written(r), R"({"user":{},"message":"","action":null,"confirmation":null})");

    // The HTML escaping must reach strings inside the user object as well.
    r.User->set_id(7);
    r.User->set_code("E1");
    r.User->set_surname("Smith & <Sons>");
    r.User->set_enabled(true);
    r.Message = "Welcome";
    EXPECT_EQ(written(r), R"({"user":{"id":7,"code":"E1","surname":"Smith \u0026 \u003cSons\u003e","enabled":true},)"
                          R"("message":"Welcome","action":null,"confirmation":null})");
}

}  // namespace
}  // namespace nodra::model
