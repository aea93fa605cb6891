#include "web_page.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "utf8.hpp"

namespace quillon::web {
namespace {

TEST(IndexPage, IsOneUtf8HtmlDocumentWithTitleQuillon) {
  std::string page(index_page());
  ASSERT_TRUE(is_valid_utf8(page));
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<title>quillon</title>"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</html>\n"));
  // The bytes are the document whole: no NUL sneaks in from the embedding.
  EXPECT_EQ(page.find('\0'), std::string::npos);
}

// The page must work without internet and must not turn outside text into markup or
// script: nothing it loads comes from elsewhere, and no handler is written into the markup.
TEST(IndexPage, LoadsNothingFromElsewhereAndWritesNoMarkupFromText) {
  std::string page(index_page());
  struct Case {
    const char* what;
    const char* pattern;
  };
  const Case forbidden[] = {
      {"absolute URL", R"((https?:)?//[a-zA-Z0-9])"},
      {"external script or image", R"(<(script|img|link|iframe)[^>]*\s(src|href)=)"},
      {"style sheet import or url()", R"(@import|url\()"},
      {"inline event handler", R"(\son[a-z]+\s*=)"},
      {"markup from strings", R"(innerHTML|outerHTML|insertAdjacentHTML|document\.write)"},
      {"code from strings", R"(\beval\(|new Function\()"},
  };
  for (const auto& c : forbidden) {
    std::smatch m;
    EXPECT_FALSE(std::regex_search(page, m, std::regex(c.pattern))) << c.what << ": " << m.str();
  }
}

}  // namespace
}  // namespace quillon::web
