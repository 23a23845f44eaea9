/*
 * Pins down `parse_task_notification` and `notification_tag_text` with tables: which texts count
 * as a task notification, which tag wins when several could supply a field, and how usage numbers
 * are read. Each case runs under SCOPED_TRACE with its name or input, so a failure shows which row
 * broke.
 */
#include "session-log/task_notification.hpp"

#include <gtest/gtest.h>

#include "session-log/tests/event_printers.hpp"

namespace session_log {
namespace {

using nlohmann::json;
using Notification = EventPayload::TaskNotification;

TEST(TaskNotification, Parses) {
  // The summary comes from the result block rather than the summary tag. It is trimmed of
  // surrounding white space and runs to the last closing result tag, so an inner closing tag stays
  // in the text. subagent_tokens becomes total_tokens, and a missing duration comes back as null.
  const std::string full =
      "<task-notification>\n"
      "<task-id>t1</task-id>\n<tool-use-id>toolu_1</tool-use-id>\n<status>completed</status>\n"
      "<summary>ignored</summary>\n<output-file>/tmp/t1.out</output-file>\n"
      "<result>\n  found it </result> really</result>\n"
      "<usage><subagent_tokens>1200</subagent_tokens><tool_uses> 7 </tool_uses></usage>\n"
      "</task-notification>";
  const struct {
    const char* name;
    json content;
    // Expecting nothing means the text is not taken as a notification at all: it must be a string,
    // start with the opening tag and carry a task id outside the result block.
    std::optional<Notification> expected;
  } cases[] = {
      {"every field", full,
       Notification{
           .task_id = "t1",
           .tool_use_id = "toolu_1",
           .status = "completed",
           .summary = "found it </result> really",
           .output_file = "/tmp/t1.out",
           .usage = json{{"total_tokens", 1200u}, {"tool_uses", 7u}, {"duration_ms", nullptr}}}},
      {"task id alone", "<task-notification><task-id>t</task-id>", Notification{.task_id = "t"}},
      {"values keep their spaces", "<task-notification><task-id> t </task-id></task-notification>",
       Notification{.task_id = " t "}},
      {"summary field without a result block",
       "<task-notification><task-id>t</task-id><summary> s </summary>",
       Notification{.task_id = "t", .summary = " s "}},
      {"white-space result gives an empty summary",
       "<task-notification><task-id>t</task-id><result> \n </result>",
       Notification{.task_id = "t", .summary = ""}},
      {"first task id wins", "<task-notification><task-id>a</task-id><task-id>b</task-id>",
       Notification{.task_id = "a"}},
      {"usage without a result block is not seen",
       "<task-notification><task-id>t</task-id><usage><tool_uses>3</tool_uses></usage>",
       Notification{.task_id = "t"}},
      {"closing result before opening: no block",
       "<task-notification></result><task-id>t</task-id><result><usage></usage>",
       Notification{.task_id = "t"}},
      {"task id only inside the result", "<task-notification><result><task-id>t</task-id></result>",
       std::nullopt},
      {"task id without its closing tag", "<task-notification><task-id>t", std::nullopt},
      {"opening tag alone", "<task-notification>", std::nullopt},
      {"leading line break", "\n<task-notification><task-id>t</task-id>", std::nullopt},
      {"array of blocks",
       json::array({{{"type", "text"}, {"text", "<task-notification><task-id>t</task-id>"}}}),
       std::nullopt},
      {"plain text", "hello", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_task_notification(c.content), c.expected);
  }
}

// Every text here has a result block, because usage is read only alongside one; the table covers
// how a tool_uses value becomes a number or null.
TEST(TaskNotification, UsageNumbers) {
  const struct {
    const char* tool_uses;
    // Surrounding spaces and a leading plus are accepted. A minus, a fraction, an empty or
    // lone-plus value, and anything beyond the largest unsigned 64-bit value all give null.
    json expected;
  } cases[] = {
      {"3", 3u},
      {" 7 ", 7u},
      {"+5", 5u},
      {"-1", nullptr},
      {"3.5", nullptr},
      {"x", nullptr},
      {"", nullptr},
      {"+", nullptr},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool_uses);
    const std::string text =
        std::string("<task-notification><task-id>t</task-id><result>r</result>") +
        "<usage><tool_uses>" + c.tool_uses + "</tool_uses></usage>";
    const auto parsed = parse_task_notification(text);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(parsed->usage.has_value());
    EXPECT_EQ(parsed->usage->get().at("tool_uses"), c.expected);
    // No subagent_tokens tag is given, so total_tokens stays null.
    EXPECT_TRUE(parsed->usage->get().at("total_tokens").is_null());
  }
}

// Tag text is the content of the first complete pair; a closing tag with no opening tag before it
// yields nothing.
TEST(TaskNotification, TagText) {
  EXPECT_EQ(notification_tag_text("<a>x</a>", "a"), "x");
  EXPECT_EQ(notification_tag_text("<a></a>", "a"), "");
  EXPECT_EQ(notification_tag_text("</a><a>x", "a"), std::nullopt);
  EXPECT_EQ(notification_tag_text("<b>x</b>", "a"), std::nullopt);
  EXPECT_EQ(notification_tag_text("<a>x</a><a>y</a>", "a"), "x");
}

}  // namespace
}  // namespace session_log
