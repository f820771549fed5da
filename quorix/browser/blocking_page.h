// A browser page for blocking callers: script evaluation that waits for its result.
//
// The page belongs to a browser launched on a Boost.Asio io_context (quorix/browser/driver.h).
// Each call runs that loop on the calling thread until the call is done, so the browser's
// events keep being handled meanwhile; no other thread may run the loop at the same time,
// and a call from inside the running loop is refused (it would never finish).
#pragma once

#include <optional>
#include <string>

#include "quorix/browser/driver.h"
#include "quorix/core/json.h"

namespace boost::asio {
class io_context;
}

namespace quorix::browser::blocking_page {

class BlockingPage {
 public:
  BlockingPage(boost::asio::io_context& io, driver::Page page);
  virtual ~BlockingPage();

  // The address of the current document.
  virtual std::string url() const;
  // Calls the function source `script` with `arg` (member order kept), waits for the promise
  // it returns, within the driver's time limit, and returns its value. BrowserError when the
  // script fails, TimeoutError when the time limit runs out.
  virtual Json evaluate(const std::string& script, const Json& arg);

 protected:
  // For stand-ins that answer without a browser.
  BlockingPage() = default;

 private:
  boost::asio::io_context* io_ = nullptr;
  std::optional<driver::Page> page_;
};

}  // namespace quorix::browser::blocking_page
