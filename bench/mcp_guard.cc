// Serves a tiny application on 127.0.0.1 through the MCP HTTP host, bare or behind
// ApiKeyAccessGuard, for bench/mcp_guard.sh to load with wrk.
//
//   mcp_guard plain | fixed | remote
//
// fixed: the guard with one fixed key; remote: the guard verifying against a local stand-in
// of the key-verification address (so every measured request is served from the cache).
// Prints "PORT <n>" and "KEY <key>" on standard output, then serves until SIGINT/SIGTERM.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "quorix/mcp/access_guard.h"
#include "quorix/mcp/http_host.h"
#include "quorix/testing/key_verify_stub.h"

namespace {

namespace asio = boost::asio;
using namespace quorix::mcp;

asgi::Message ok_start() { return asgi::response_start(200, {{"content-type", "text/plain"}}); }

asio::awaitable<void> ok_app(asgi::Scope&, asgi::Receive receive, asgi::Send send) {
  co_await receive();
  co_await send(ok_start());
  co_await send(asgi::response_body(std::string("ok")));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "plain";
  const std::string key = "quorix-mcp-BenchKey000000000000000000000000";

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::unique_ptr<quorix::testing::KeyVerifyStub> stub;
  std::unique_ptr<access_guard::ApiKeyAccessGuard> guard;
  asgi::App app = ok_app;
  if (mode == "fixed") {
    guard = std::make_unique<access_guard::ApiKeyAccessGuard>(
        ok_app, access_guard::GuardOptions{.api_key = key});
    app = guard->as_app();
  } else if (mode == "remote") {
    stub = std::make_unique<quorix::testing::KeyVerifyStub>();
    stub->add_key(key, "u_bench", "bench@example.com");
    guard = std::make_unique<access_guard::ApiKeyAccessGuard>(
        ok_app, access_guard::GuardOptions{.auth_verify_url = stub->url()});
    app = guard->as_app();
  } else if (mode != "plain") {
    std::cerr << "usage: mcp_guard plain|fixed|remote\n";
    return 2;
  }

  http_host::HttpHost host(app);
  std::cout << "PORT " << host.port() << "\nKEY " << key << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  host.stop();
  return 0;
}
