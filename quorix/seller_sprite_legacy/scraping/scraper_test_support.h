// Test-only helpers of the collector's browser tests: a sandbox (temporary HOME, the web
// stand-in and the settings that point the collector at it), prompts through pipes, and a
// look for browsers still running on a profile.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quorix/core/files.h"
#include "quorix/core/json.h"
#include "quorix/seller_sprite_legacy/scraping/scraper.h"
#include "quorix/testing/env_guard.h"
#include "quorix/testing/seller_sprite_web_stub.h"

namespace quorix::seller_sprite_legacy::scraping::scraper::test_support {

namespace fs = std::filesystem;

struct Sandbox {
  Sandbox()
      : home("quorix-scraper-"),
        env({"HOME", "QUORIX_SELLER_SPRITE_WEB_ORIGIN", "QUORIX_SELLER_SPRITE_SERVICE_DOMAIN"}) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("QUORIX_SELLER_SPRITE_WEB_ORIGIN", stub.base_url().c_str(), 1);
    ::setenv("QUORIX_SELLER_SPRITE_SERVICE_DOMAIN", "127.0.0.1", 1);
  }
  fs::path run_dir(const std::string& name) const { return home.path() / "runs" / name; }

  core::files::TempDir home;
  testing::EnvSnapshot env;
  testing::SellerSpriteWebStub stub;
};

inline std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// Processes whose command line names `profile` as their user data folder.
inline int browsers_on(const fs::path& profile) {
  const std::string flag = "--user-data-dir=" + fs::absolute(profile).string();
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(flag + " ") != std::string::npos) ++count;
  }
  return count;
}

// Points the collector's prompts at two pipes for one scope.
class PromptPipes {
 public:
  PromptPipes() {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    ::fcntl(out_[0], F_SETFL, O_NONBLOCK);
    detail::set_prompt_fds(in_[0], out_[1]);
  }
  ~PromptPipes() {
    detail::set_prompt_fds(STDIN_FILENO, STDOUT_FILENO);
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void type(const std::string& text) {
    EXPECT_EQ(::write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void end_input() {
    ::close(in_[1]);
    in_[1] = -1;
  }
  // Everything the prompts wrote so far.
  std::string output() {
    std::string out;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(out_[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // What is left unread of the input.
  std::string unread_input() {
    ::fcntl(in_[0], F_SETFL, O_NONBLOCK);
    std::string rest;
    char buffer[256];
    for (;;) {
      ssize_t n = ::read(in_[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      rest.append(buffer, static_cast<std::size_t>(n));
    }
    return rest;
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
};

// Every file below `dir`, read whole, concatenated (to look for leaked secrets).
inline std::string all_file_text(const fs::path& dir) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return all;
}

}  // namespace quorix::seller_sprite_legacy::scraping::scraper::test_support
