/*
 * Stores captures of SellerSprite pages under a root folder, one subfolder per section, or the
 * root itself for the empty section. archive_page captures a whole page and archive_locator
 * captures one element once it is visible. Both resolve the folder through section_dir, save a
 * screenshot, then pass the HTML to finish. finish writes page.html and page.md atomically and
 * returns their paths keyed by section. save_json writes a JSON map into a section folder the same
 * way.
 */
#include "quorix/seller_sprite_legacy/scraping/archiver.h"

#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/seller_sprite_legacy/scraping/html_markdown.h"

namespace quorix::seller_sprite_legacy::scraping::archiver {

namespace fs = std::filesystem;

namespace {

// The number of milliseconds archive_locator waits for its element to become visible.
constexpr int kLocatorVisibleTimeoutMs = 10000;

// A section or file name must stay one folder below the root. The empty section names the
// root itself.
void check_name(const std::string& what, const std::string& name, bool allow_empty) {
  // Only a section may be empty; a filename is always checked by is_plain_component.
  if (allow_empty && name.empty()) return;
  if (!core::files::is_plain_component(name)) {
    throw ValueError(what + " must be one plain path component: " + name);
  }
}

void write_text(const fs::path& path, const std::string& text) {
  core::files::write_file_atomic(path, text, 0644);
}

}  // namespace

// The root is created once here, and section_dir still creates each section folder when it is
// needed.
SellerSpriteArchiver::SellerSpriteArchiver(fs::path root) : root_dir(std::move(root)) {
  core::files::make_dirs(root_dir);
}

fs::path SellerSpriteArchiver::section_dir(const std::string& section) const {
  check_name("section", section, true);
  fs::path dir = section.empty() ? root_dir : root_dir / section;
  core::files::make_dirs(dir);
  return dir;
}

Json SellerSpriteArchiver::finish(const std::string& section, const fs::path& dir,
                                  const std::string& html) const {
  write_text(dir / "page.html", html);
  std::string markdown = html_to_markdown(html);
  write_text(dir / "page.md", markdown);
  Json files = Json::object();
  // For section "trend" the keys are trend_screenshot, trend_html and trend_markdown; the empty
  // section gives "_screenshot" and so on. The screenshot path is recorded here but written by the
  // caller.
  files[section + "_screenshot"] = (dir / "screenshot.png").string();
  files[section + "_html"] = (dir / "page.html").string();
  files[section + "_markdown"] = (dir / "page.md").string();
  return files;
}

boost::asio::awaitable<Json> SellerSpriteArchiver::archive_page(browser::driver::Page page,
                                                                std::string section) {
  fs::path dir = section_dir(section);
  std::string screenshot = (dir / "screenshot.png").string();
  // The driver writes the full-page screenshot straight into the section folder before the HTML is
  // read.
  co_await page.screenshot({.path = screenshot, .full_page = true});
  std::string html = co_await page.content();
  co_return finish(section, dir, html);
}

boost::asio::awaitable<Json> SellerSpriteArchiver::archive_locator(browser::driver::Locator locator,
                                                                   std::string section) {
  fs::path dir = section_dir(section);
  // The visible wait precedes the screenshot so the element is shown when it is captured.
  co_await locator.wait_for({.state = "visible", .timeout = kLocatorVisibleTimeoutMs});
  std::string screenshot = (dir / "screenshot.png").string();
  co_await locator.screenshot({.path = screenshot});
  Json outer = co_await locator.evaluate("element => element.outerHTML");
  // A non-string result gives empty HTML, so page.html and page.md are still written, both empty.
  std::string html = outer.is_string() ? outer.get<std::string>() : std::string();
  co_return finish(section, dir, html);
}

std::string SellerSpriteArchiver::html_to_markdown(const std::string& html) const {
  return html_markdown::html_to_markdown(html);
}

std::string SellerSpriteArchiver::save_json(const std::string& section, const std::string& filename,
                                            const Json& payload) const {
  // The type and filename checks both run before section_dir, so a refused call creates no folder.
  if (!payload.is_object()) {
    throw TypeError(std::string("payload must be a map, not ") + payload.type_name());
  }
  check_name("filename", filename, false);
  fs::path dir = section_dir(section);
  std::string text = core::json::dump_for_file(payload);
  fs::path path = dir / filename;
  write_text(path, text);
  return path.string();
}

}  // namespace quorix::seller_sprite_legacy::scraping::archiver
