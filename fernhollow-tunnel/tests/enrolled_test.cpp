#include "fernhollow-tunnel/enrolled.hpp"

#include <gtest/gtest.h>

namespace {

const tunnel::Enrolled kExpected{"v7t523wbxvhxlyv2fm25gnznue", "kitchen", "CERT", "CA",
                                 "hub.example:4433", "tunnel.hub.example"};

TEST(Enrolled, ObjectAndArrayFormsDecode) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"object",
       R"({"device_id":"v7t523wbxvhxlyv2fm25gnznue","name":"kitchen","certificate":"CERT","ca":"CA",)"
       R"("tunnel_endpoint":"hub.example:4433","tunnel_name":"tunnel.hub.example"})"},
      {"object in another order with unknown keys and trailing white space",
       " {\"hub\":{\"x\":[1,2,null]},\"tunnel_name\":\"tunnel.hub.example\",\"ca\":\"CA\",\"NAME\":1,"
       "\"certificate\":\"CERT\",\"name\":\"kitchen\",\"tunnel_endpoint\":\"hub.example:4433\","
       "\"device_id\":\"v7t523wbxvhxlyv2fm25gnznue\",\"extra\":null}\r\n\t "},
      {"array",
       R"(["v7t523wbxvhxlyv2fm25gnznue","kitchen","CERT","CA","hub.example:4433","tunnel.hub.example"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = tunnel::decode_enrolled(c.text);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result.value(), kExpected);
  }
  auto empty = tunnel::decode_enrolled(
      R"({"device_id":"","name":"","certificate":"","ca":"","tunnel_endpoint":"","tunnel_name":""})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value(), tunnel::Enrolled{});
}

TEST(Enrolled, FaultsNameTheFieldOrWhatWasExpected) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"missing tunnel_name",
       R"({"device_id":"d","name":"n","certificate":"c","ca":"a","tunnel_endpoint":"e"})",
       "missing field `tunnel_name`"},
      {"missing name and ca: the first in field order",
       R"({"device_id":"d","certificate":"c","tunnel_endpoint":"e","tunnel_name":"t"})",
       "missing field `name`"},
      {"duplicate device_id",
       R"({"device_id":"d","device_id":"d","name":"n","certificate":"c","ca":"a","tunnel_endpoint":"e","tunnel_name":"t"})",
       "duplicate field `device_id`"},
      {"ca null",
       R"({"device_id":"d","name":"n","certificate":"c","ca":null,"tunnel_endpoint":"e","tunnel_name":"t"})",
       "invalid type: null, expected a string"},
      {"ca a number",
       R"({"device_id":"d","name":"n","certificate":"c","ca":7,"tunnel_endpoint":"e","tunnel_name":"t"})",
       "invalid type: integer `7`, expected a string"},
      {"not an object", R"("enrolled")", "invalid type: string \"enrolled\", expected struct Enrolled"},
      {"short array", R"(["d","n","c","a","e"])", "invalid length 5, expected struct Enrolled with 6 elements"},
      {"text after the value", R"(["d","n","c","a","e","t"] x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = tunnel::decode_enrolled(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_NE(result.error().position.line, 0u) << "decode errors carry a position";
  }
}

}  // namespace
