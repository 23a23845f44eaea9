// A free-form member kept as the reader's tree: the value it gives, how it
// copies and moves, and that several threads may ask for it at once.

#include "support/json/free_value.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/json/reader.hpp"
#include "support/json/record_encode.hpp"
#include "support/json/record_equal.hpp"
#include "support/json/record_take.hpp"
#include "support/json/writer.hpp"

namespace {

using support::json::FreeValue;
using nlohmann::json;

FreeValue kept(std::string_view text) {
  auto tree = support::json::read(text);
  EXPECT_TRUE(tree) << text;
  return FreeValue::kept(std::move(tree).value());
}

struct Holder {
  std::string name;
  FreeValue body;
  std::optional<FreeValue> more;
};

}  // namespace

template <>
struct support::json::Describe<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::tuple{field("name", &Holder::name), field("body", &Holder::body),
                                            field("more", &Holder::more)};
};

namespace {

TEST(FreeValue, AKeptTreeGivesTheValueItsTextStandsFor) {
  struct Case {
    std::string_view text;
    json expected;
  };
  const Case cases[] = {
      // Keys in byte order; of repeated ones the last, at every depth.
      {R"({"b":1,"a":[{"y":2,"x":1,"y":3}],"b":"two"})",
       json{{"a", json::array({json{{"x", 1u}, {"y", 3u}}})}, {"b", "two"}}},
      {R"(null)", nullptr},
      {R"("a text long enough not to fit in place")", "a text long enough not to fit in place"},
      {R"([-1, 1, 1.0, 18446744073709551615])", json::array({-1, 1u, 1.0, 18446744073709551615u})},
  };
  for (const auto& c : cases) {
    // Written while still a tree, as the made value would be written.
    std::string written;
    write(written, kept(c.text));
    EXPECT_EQ(written, support::json::to_text(c.expected)) << c.text;

    const FreeValue value = kept(c.text);
    EXPECT_TRUE(value == c.expected) << c.text << " gave " << value->dump();
    // The three number classes stay apart.
    EXPECT_EQ(value->dump(), c.expected.dump()) << c.text;
  }
}

TEST(FreeValue, AWideObjectIsWrittenInKeyOrderWithTheLastOfARepeatedKey) {
  // More members than the writer orders on the stack.
  std::string text = "{";
  json expected = json::object();
  for (int i = 24; i >= 0; --i) {
    const std::string key = "k" + std::to_string(i);
    text += "\"" + key + "\":" + std::to_string(i) + ",";
    expected[key] = static_cast<unsigned>(i);
  }
  text += R"("k7":"again"})";
  expected["k7"] = "again";
  std::string written;
  write(written, kept(text));
  EXPECT_EQ(written, support::json::to_text(expected));
}

TEST(FreeValue, EqualityIsStrictAboutNumberClasses) {
  EXPECT_TRUE(kept("[1]") == json::array({1u}));
  EXPECT_FALSE(kept("[1]") == json::array({1.0}));
  EXPECT_TRUE(kept(R"({"a":1})") == kept(R"({"a":0,"a":1})"));
  EXPECT_FALSE(kept(R"({"a":1})") == kept(R"({"a":1,"b":null})"));
  EXPECT_TRUE(FreeValue("text") == "text");
}

TEST(FreeValue, CopiesHoldTheValueAndAMoveLeavesNull) {
  FreeValue original = kept(R"({"k":["v",2]})");
  const json expected{{"k", json::array({"v", 2u})}};

  const FreeValue copy = original;  // makes the value of the original
  EXPECT_TRUE(copy == expected);
  EXPECT_TRUE(original == expected);

  FreeValue still_kept = kept(R"({"k":["v",2]})");
  FreeValue moved = std::move(still_kept);
  EXPECT_TRUE(moved == expected);
  EXPECT_TRUE(still_kept->is_null());  // NOLINT(bugprone-use-after-move): a defined state

  FreeValue assigned;
  assigned = kept(R"([true])");
  EXPECT_TRUE(assigned == json::array({true}));
  assigned = copy;
  EXPECT_TRUE(assigned == expected);

  // Changed in place through the mutable view.
  moved->at("k").push_back("w");
  EXPECT_EQ(moved->dump(), R"({"k":["v",2,"w"]})");
}

// Moving into a value replaces whatever it held, kept or made, null
// included; a fresh member being the usual target, that case is taken
// apart from the rest, and every other must still replace.
TEST(FreeValue, AMoveReplacesWhatTheTargetHeld) {
  const auto make = [](const char* state) {
    const std::string s = state;
    if (s == "null") return FreeValue();
    if (s == "made") return FreeValue(json{{"made", 1u}});
    FreeValue out = kept(R"({"kept":[2]})");
    if (s == "made from kept") (void)out.get();
    return out;
  };
  const char* states[] = {"null", "made", "kept", "made from kept"};
  for (const char* from : states) {
    for (const char* to : states) {
      SCOPED_TRACE(std::string(from) + " into " + to);
      FreeValue source = make(from);
      const json expected = make(from).get();
      FreeValue target = make(to);
      target = std::move(source);
      EXPECT_TRUE(target == expected) << target->dump();
      EXPECT_TRUE(source->is_null());  // NOLINT(bugprone-use-after-move): a defined state
      std::string written;
      write(written, target);
      EXPECT_EQ(written, expected.dump());
    }
  }
}

TEST(FreeValue, ThreadsAskingAtOnceAllSeeTheOneValue) {
  // Each round gives every thread the same untouched value and lets them
  // ask for it together: made twice, the second making would find the texts
  // already moved out, or free them twice.
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  const std::string text =
      R"({"content":[{"type":"text","text":"a text long enough to live on the heap"}],)"
      R"("usage":{"input_tokens":12,"output_tokens":34}})";
  const std::string expected = json::parse(text).dump();
  for (int round = 0; round < kRounds; ++round) {
    const FreeValue value = kept(text);
    std::atomic<int> ready{0};
    std::vector<std::string> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        // Half make the value, half write the tree as it stands: a write
        // must not read a tree that another thread is taking apart.
        if (t % 2 == 0) {
          seen[t] = value->dump();
        } else {
          write(seen[t], value);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& s : seen) ASSERT_EQ(s, expected) << "round " << round;
  }
}

TEST(FreeValue, ARecordDecodedByTakingKeepsItsFreeFormMembersAsRead) {
  auto tree = support::json::read(
      R"({"name":"n","body":{"z":[1,{"b":2,"a":1}],"a":"x","a":"y"},"more":[null,"long text to move out"]})");
  ASSERT_TRUE(tree);
  auto taken = support::json::decode_taking<Holder>(tree.value());
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(support::json::encode(taken.value()),
            R"({"name":"n","body":{"a":"y","z":[1,{"a":1,"b":2}]},"more":[null,"long text to move out"]})");

  // Read without taking, the same record.
  auto again = support::json::read(
      R"({"name":"n","body":{"z":[1,{"b":2,"a":1}],"a":"x","a":"y"},"more":[null,"long text to move out"]})");
  ASSERT_TRUE(again);
  auto looked = support::json::decode<Holder>(again.value());
  ASSERT_TRUE(looked);
  EXPECT_TRUE(support::json::equal(looked.value(), taken.value()));
}

}  // namespace
