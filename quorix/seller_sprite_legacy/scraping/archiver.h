// Archives what the driven browser shows: a screenshot, the HTML and its Markdown rendering
// of a page or of one element, and JSON documents beside them, one folder per section below
// an archive root.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "quorix/browser/driver.h"
#include "quorix/core/json.h"

namespace quorix::seller_sprite_legacy::scraping::archiver {

class SellerSpriteArchiver {
 public:
  // Keeps `root_dir` as given and creates it with its parents.
  explicit SellerSpriteArchiver(std::filesystem::path root_dir);

  // Writes "screenshot.png" (whole page), "page.html" and "page.md" into the section folder;
  // returns {section+"_screenshot", section+"_html", section+"_markdown"} -> paths.
  boost::asio::awaitable<Json> archive_page(browser::driver::Page page, std::string section);

  // The same for the element `locator` designates, once it is visible (10000 ms at most).
  boost::asio::awaitable<Json> archive_locator(browser::driver::Locator locator,
                                               std::string section);

  // The cleaned Markdown rendering of `html` (see html_markdown.h).
  std::string html_to_markdown(const std::string& html) const;

  // Writes `payload` (a JSON object) as "filename" into the section folder; returns its path.
  std::string save_json(const std::string& section, const std::string& filename,
                        const Json& payload) const;

  std::filesystem::path root_dir;

 private:
  std::filesystem::path section_dir(const std::string& section) const;
  Json finish(const std::string& section, const std::filesystem::path& dir,
              const std::string& html) const;
};

}  // namespace quorix::seller_sprite_legacy::scraping::archiver
