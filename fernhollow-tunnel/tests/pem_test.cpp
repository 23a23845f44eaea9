#include "fernhollow-tunnel/pem.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace pem = tunnel::pem;

TEST(Pem, LabelledReaderSkipsOtherBlocksAndTakesTheFirstMatch) {
  const std::string text =
      "leading words\n"
      "-----BEGIN PRIVATE KEY-----\nAQID\n-----END PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\r\nBAUG\r\n-----END CERTIFICATE-----\r\n"
      "-----BEGIN CERTIFICATE-----\nBwgJ\n-----END CERTIFICATE-----\n";
  auto der = pem::first_block_labelled(text, pem::kCertificateLabel);
  ASSERT_TRUE(der) << der.error().full();
  EXPECT_EQ(der.value(), (std::vector<std::uint8_t>{4, 5, 6}));
  auto first = pem::first_block(text);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value().label, "PRIVATE KEY");
  EXPECT_EQ(first.value().der, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(Pem, ReaderFailuresHaveFixedReasons) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"only a key block when a certificate is asked for",
       "-----BEGIN PRIVATE KEY-----\nAQID\n-----END PRIVATE KEY-----\n", "no items found"},
      {"begin line without closing dashes", "-----BEGIN CERTIFICATE\nAQID\n",
       "illegal section start: -----BEGIN CERTIFICATE"},
      {"text ends inside the block", "-----BEGIN CERTIFICATE-----\nAQID\n",
       "missing section end marker: -----END CERTIFICATE-----"},
      {"padding in the wrong place", "-----BEGIN CERTIFICATE-----\nAQ=D\n-----END CERTIFICATE-----\n",
       "base64 decode error: invalid symbol at 2"},
      {"oversized block",
       "-----BEGIN CERTIFICATE-----\n" + std::string(pem::kMaxSection + 4, 'A') + "\n",
       "PEM section exceeds maximum allowed size of 10 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = pem::first_block_labelled(c.text, pem::kCertificateLabel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.reason);
  }
}

TEST(Pem, WriterWrapsAt64WithCrLfAndReadsBack) {
  std::vector<std::uint8_t> der(100);
  for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>(i * 37);
  const std::string text = pem::encode("CERTIFICATE", der);
  // 100 bytes: 136 base64 characters, lines of 64, 64 and 8.
  const std::string body_start = "-----BEGIN CERTIFICATE-----\r\n";
  ASSERT_TRUE(text.starts_with(body_start));
  EXPECT_EQ(text.find("\r\n", body_start.size()), body_start.size() + 64);
  EXPECT_EQ(text.find("\r\n", body_start.size() + 66), body_start.size() + 66 + 64);
  EXPECT_TRUE(text.ends_with("\r\n-----END CERTIFICATE-----\r\n"));
  auto back = pem::first_block_labelled(text, "CERTIFICATE");
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), der);
}

}  // namespace
