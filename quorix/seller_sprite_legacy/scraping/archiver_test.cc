/*
 * Exercises SellerSpriteArchiver and the CAPTCHA detector against one real browser shared by all
 * tests, which loads its pages from a local HTTP stub. main registers that browser as a global
 * gtest environment before RUN_ALL_TESTS, and fixtures reach it through browser_env. SetUp
 * navigates the shared page to "/page", so every test starts from kPage whatever the previous test
 * loaded. Each fixture owns a fresh temporary directory, and the archive root is a "run" folder
 * inside it that does not exist yet.
 */
#include "quorix/seller_sprite_legacy/scraping/archiver.h"

#include <gtest/gtest.h>

#include "quorix/browser/test_support.h"
#include "quorix/core/files.h"
#include "quorix/seller_sprite_legacy/scraping/captcha.h"
#include "quorix/seller_sprite_legacy/scraping/html_markdown.h"
#include "quorix/testing/http_stub.h"

namespace quorix::seller_sprite_legacy::scraping::archiver {
namespace {

namespace fs = std::filesystem;
using browser::test_support::run;
using browser::test_support::SharedBrowser;
using quorix::testing::HttpRequest;
using quorix::testing::HttpResponse;
using quorix::testing::HttpStubServer;

SharedBrowser* browser_env = nullptr;

// Holds one case for each cleaning rule the expected Markdown depends on: a head with a title and
// a script, a div hidden by inline style, a div with the hidden attribute, and an empty, hidden
// "#captcha" element that only the detector should see.
const char* kPage = R"HTML(<!doctype html><html><head><title>页面标题</title>
<script>window.x = 1;</script></head><body>
<h1>关键词挖掘</h1>
<p>结果 <b>2</b> 条</p>
<div style="display: none">隐藏内容</div>
<table><tr><td>关键词</td><td>搜索量</td></tr><tr><td>phone case</td><td>100</td></tr></table>
<div id="search-anlysis-drawer-echarts-trends"><h3>搜索趋势</h3><ul><li>一月</li><li>二月</li></ul></div>
<div id="never" hidden>never shown</div>
<div id="captcha" style="display:none"></div>
</body></html>)HTML";

// "/plain" answers with a page that no CAPTCHA selector matches; every other path gets kPage.
HttpResponse serve(const HttpRequest& req) {
  HttpResponse r;
  r.content_type = "text/html; charset=utf-8";
  r.body = req.path == "/plain" ? "<html><body><p>nothing here</p></body></html>" : kPage;
  return r;
}

class ArchiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run(io(), page().goto_(server_.base_url() + "/page", {.timeout = 15000}));
  }
  boost::asio::io_context& io() { return browser_env->io; }
  browser::driver::Page& page() { return *browser_env->page; }
  fs::path root() { return dir_.path() / "run"; }

  HttpStubServer server_{serve};
  core::files::TempDir dir_;
};

TEST_F(ArchiverTest, ArchivesAPage) {
  SellerSpriteArchiver archiver(root());
  // The constructor alone has created the missing root.
  EXPECT_TRUE(fs::is_directory(root()));
  Json files = run(io(), archiver.archive_page(page(), "collect"));
  fs::path dir = root() / "collect";
  // Compares serialized text, so both the key names and the full paths must match exactly.
  EXPECT_EQ(files.dump(), Json({{"collect_screenshot", (dir / "screenshot.png").string()},
                                {"collect_html", (dir / "page.html").string()},
                                {"collect_markdown", (dir / "page.md").string()}})
                              .dump());
  // The first eight bytes of any PNG file are this fixed signature.
  EXPECT_EQ(core::files::read_file(dir / "screenshot.png").substr(0, 8),
            std::string("\x89PNG\r\n\x1a\n", 8));
  std::string html = core::files::read_file(dir / "page.html");
  // The saved HTML is the browser's current serialization of the document, not the bytes the stub
  // served.
  EXPECT_EQ(html, run(io(), page().content()));
  // Head content and both hidden divs are gone. <b> becomes **, the first table row becomes the
  // header row with a --- rule, and the list under the h3 becomes "-" items.
  EXPECT_EQ(
      core::files::read_file(dir / "page.md"),
      "# 关键词挖掘\n\n结果 **2** 条\n\n| 关键词 | 搜索量 |\n| --- | --- |\n| phone case | 100 "
      "|\n\n### 搜索趋势\n\n- 一月\n- 二月\n");
}

TEST_F(ArchiverTest, ArchivesAnElementAndSavesJsonBesideIt) {
  SellerSpriteArchiver archiver(root());
  auto drawer = page().locator("#search-anlysis-drawer-echarts-trends").first();
  // Saved before archiving, so the later check on responses.json shows that archiving leaves other
  // files in the folder alone.
  std::string saved = archiver.save_json("trend_01_phone_search", "responses.json",
                                         Json{{"keyword", "手机壳"}, {"responses", Json::array()}});
  EXPECT_EQ(saved, (root() / "trend_01_phone_search" / "responses.json").string());
  EXPECT_EQ(core::files::read_file(saved), "{\n  \"keyword\": \"手机壳\",\n  \"responses\": []\n}");
  // Archiving twice into one section overwrites the same three files; the count of four entries
  // below shows that nothing was added.
  for (int i = 0; i < 2; ++i) {
    Json files = run(io(), archiver.archive_locator(drawer, "trend_01_phone_search"));
    EXPECT_EQ(files.size(), 3u);
  }
  fs::path dir = root() / "trend_01_phone_search";
  EXPECT_EQ(core::files::read_file(dir / "page.html").rfind("<div id=\"search-anlysis", 0), 0u);
  EXPECT_EQ(core::files::read_file(dir / "page.md"), "### 搜索趋势\n\n- 一月\n- 二月\n");
  EXPECT_TRUE(fs::exists(dir / "responses.json"));  // kept across archives
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);
}

TEST_F(ArchiverTest, EmptySectionIsTheRootAndUnsafeNamesAreRefused) {
  SellerSpriteArchiver archiver(root());
  Json files = run(io(), archiver.archive_page(page(), ""));
  // With an empty section each key keeps only its suffix, as in "" + "_html".
  EXPECT_EQ(files["_html"], (root() / "page.html").string());
  EXPECT_TRUE(fs::exists(root() / "screenshot.png"));
  // Each refused name, and the non-object payload, throws before anything is created; the final
  // check on folder "a" confirms this.
  EXPECT_THROW(archiver.save_json("..", "x.json", Json::object()), ValueError);
  EXPECT_THROW(archiver.save_json("a", "../x.json", Json::object()), ValueError);
  EXPECT_THROW(run(io(), archiver.archive_page(page(), "a/b")), ValueError);
  EXPECT_THROW(archiver.save_json("a", "x.json", Json::array()), TypeError);
  EXPECT_FALSE(fs::exists(root() / "a"));
}

TEST_F(ArchiverTest, MissingConverterFailsAfterScreenshotAndHtml) {
  SellerSpriteArchiver archiver(root());
  // Restored right after the throw and before the expectations, so later tests find the converter
  // again.
  html_markdown::detail::set_unavailable_for_testing(true);
  EXPECT_THROW(run(io(), archiver.archive_page(page(), "archive")),
               html_markdown::ConverterUnavailableError);
  html_markdown::detail::set_unavailable_for_testing(false);
  // The screenshot and the HTML are written before the conversion runs, so they survive its
  // failure while page.md never appears.
  EXPECT_TRUE(fs::exists(root() / "archive" / "screenshot.png"));
  EXPECT_TRUE(fs::exists(root() / "archive" / "page.html"));
  EXPECT_FALSE(fs::exists(root() / "archive" / "page.md"));
}

TEST_F(ArchiverTest, CaptchaDetectorSeesHiddenElements) {
  captcha::SellerSpriteCaptchaDetector detector;
  // The "#captcha" div is display:none, yet its presence alone counts.
  EXPECT_TRUE(run(io(), detector.detect(page())));
  // Leaves the shared page on "/plain"; the next SetUp navigates back.
  run(io(), page().goto_(server_.base_url() + "/plain"));
  EXPECT_FALSE(run(io(), detector.detect(page())));
}

}  // namespace
}  // namespace quorix::seller_sprite_legacy::scraping::archiver

// The shared browser has to be registered before RUN_ALL_TESTS runs; gtest takes ownership of
// registered environments and deletes them.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using quorix::seller_sprite_legacy::scraping::archiver::browser_env;
  browser_env = new quorix::browser::test_support::SharedBrowser();
  ::testing::AddGlobalTestEnvironment(browser_env);
  return RUN_ALL_TESTS();
}
