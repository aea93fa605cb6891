#include "dns_cloudflare.hpp"

#include <gtest/gtest.h>

#include "json_reader.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// ------------------------------------------------------------------ pure parts

TEST(ApiEnvelope, ReadsTheThreeMembersAndIgnoresTheRest) {
  auto e = ApiEnvelope<RecordResult>::parse(
      R"({"messages":[],"result":{"id":"372e67954025e0ba6aaa6d586b9e0b59","type":"TXT"},"success":true,"errors":[]})");
  EXPECT_TRUE(e.success);
  EXPECT_TRUE(e.errors.empty());
  ASSERT_TRUE(e.result);
  EXPECT_EQ(e.result->id, "372e67954025e0ba6aaa6d586b9e0b59");

  auto f = ApiEnvelope<RecordResult>::parse(
      R"({"success":false,"errors":[{"code":9109,"message":"Invalid access token"},{"code":-1,"message":""}],"result":null})");
  EXPECT_FALSE(f.success);
  EXPECT_EQ(f.errors, (std::vector<ApiError>{{9109, "Invalid access token"}, {-1, ""}}));
  EXPECT_FALSE(f.result);

  auto g = ApiEnvelope<AnyResult>::parse(R"({"success":true,"result":[1,{"x":null}]})");
  EXPECT_TRUE(g.success);
  EXPECT_TRUE(g.result);
  EXPECT_TRUE(ApiEnvelope<AnyResult>::parse(R"({"success":true})").errors.empty());
}

TEST(ApiEnvelope, ShapesItRefuses) {
  struct Case {
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"<html>502 Bad Gateway</html>", "expected value at line 1 column 1"},
      {"[]", "invalid type: sequence, expected struct ApiEnvelope at line 1 column 0"},
      {R"({"errors":[]})", "missing field `success` at line 1 column 13"},
      {R"({"success":"true"})", "success: invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {R"({"success":true,"success":true})", "duplicate field `success` at line 1 column 25"},
      {R"({"success":false,"errors":null})", "errors: invalid type: null, expected a sequence at line 1 column 30"},
      {R"({"success":false,"errors":[{"code":1.5,"message":"m"}]})",
       "errors[0].code: invalid type: floating point `1.5`, expected i64 at line 1 column 38"},
      {R"({"success":false,"errors":[{"code":1}]})", "errors[0]: missing field `message` at line 1 column 37"},
      {R"({"success":true,"result":{"name":"x"}})", "result: missing field `id` at line 1 column 37"},
      {R"({"success":true,"result":{"id":5}})", "result.id: invalid type: integer `5`, expected a string at line 1 column 32"},
      {R"({"success":true} x)", "trailing characters at line 1 column 18"},
  };
  for (const auto& c : cases) {
    try {
      ApiEnvelope<RecordResult>::parse(c.body);
      ADD_FAILURE() << "accepted " << c.body;
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.render(), c.text) << c.body;
    }
  }
}

TEST(CutBodyText, ShortTextsStayWholeLongOnesEndWithWhatWasLeftOut) {
  EXPECT_EQ(cut_body_text(""), "");
  EXPECT_EQ(cut_body_text(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(cut_body_text(std::string(4097, 'a')), std::string(4096, 'a') + "\u2026 (1 more bytes)");
  EXPECT_EQ(cut_body_text(std::string(1 << 20, 'b')),
            std::string(4096, 'b') + fmt::format("\u2026 ({} more bytes)", (1 << 20) - 4096));

  // A three-byte character across the limit is left out whole.
  std::string straddling = std::string(4095, 'a') + "\u20ac" + "z";
  EXPECT_EQ(cut_body_text(straddling), std::string(4095, 'a') + "\u2026 (4 more bytes)");
  // Invalid bytes count as the three bytes of their replacement character.
  std::string invalid = std::string(4094, 'a') + "\xff\xfe";
  EXPECT_EQ(cut_body_text(invalid), std::string(4094, 'a') + "\u2026 (6 more bytes)");
  EXPECT_EQ(cut_body_text("ok\xff"), "ok\ufffd");
}

TEST(CloudflareDns, RecordNameBodyAndPathSegment) {
  EXPECT_EQ(CloudflareDns::record_name("example.com"), "_acme-challenge.example.com");
  EXPECT_EQ(CloudflareDns::record_name("example.com..."), "_acme-challenge.example.com");
  EXPECT_EQ(CloudflareDns::record_name(".Ex ample..com."), "_acme-challenge..Ex ample..com");
  EXPECT_EQ(CloudflareDns::record_name(""), "_acme-challenge.");
  EXPECT_EQ(CloudflareDns::creation_body("_acme-challenge.a.test", "v\"al"),
            R"({"type":"TXT","name":"_acme-challenge.a.test","content":"v\"al","ttl":60})");
  EXPECT_EQ(CloudflareDns::path_segment("372e67954025e0ba6aaa6d586b9e0b59"), "372e67954025e0ba6aaa6d586b9e0b59");
  EXPECT_EQ(CloudflareDns::path_segment("a/b?c#d e%f.g_h~i-j\xc3\xa9"), "a%2Fb%3Fc%23d%20e%25f.g_h~i-j%C3%A9");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(CloudflareDns(CloudflareConfig{"tok", "zone"}).challenge_type(), "dns-01");
}

}  // namespace
}  // namespace quillon
