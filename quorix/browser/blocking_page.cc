#include "quorix/browser/blocking_page.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "quorix/core/errors.h"

namespace quorix::browser::blocking_page {
namespace asio = boost::asio;

BlockingPage::BlockingPage(asio::io_context& io, driver::Page page)
    : io_(&io), page_(std::move(page)) {}

BlockingPage::~BlockingPage() = default;

std::string BlockingPage::url() const {
  if (!page_) throw quorix::Error("BlockingPage: no page");
  return page_->url();
}

Json BlockingPage::evaluate(const std::string& script, const Json& arg) {
  if (!page_ || !io_) throw quorix::Error("BlockingPage: no page");
  if (io_->get_executor().running_in_this_thread()) {
    throw quorix::Error("BlockingPage: cannot block inside the loop that drives the browser");
  }
  auto future = asio::co_spawn(*io_, page_->evaluate(script, arg), asio::use_future);
  io_->restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // A loop stopped meanwhile (by another handler) is resumed: the call still ends at its
    // own time limit instead of spinning on a loop that runs nothing.
    if (io_->run_one() == 0) io_->restart();
  }
  return future.get();
}

}  // namespace quorix::browser::blocking_page
