// A stand-in of the skill marketplace on 127.0.0.1 for tests, speaking the endpoints listed
// in quorix/skills/marketplace/client.h, plus package downloads:
//
// - GET /packages/{id}/{version}: the package bytes set with set_package (404 when none);
// - GET /redirect?to=URL: 302 to URL (any scheme: the client must refuse what it should);
// - the download address of a skill is package_url(id, version) unless overridden.
//
// Install reports and usage batches are recorded; statuses of the download, install and
// usage endpoints can be forced.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorix/core/json.h"
#include "quorix/testing/http_stub.h"

namespace quorix::testing::marketplace_stub {

class MarketplaceStub {
 public:
  MarketplaceStub();
  MarketplaceStub(const MarketplaceStub&) = delete;
  MarketplaceStub& operator=(const MarketplaceStub&) = delete;

  // "http://127.0.0.1:PORT"
  std::string base_url() const { return server_->base_url(); }

  // The record answered for username@skill_name; its "id" keys the other endpoints.
  void add_skill(const std::string& username, const std::string& skill_name, Json record);
  // The bytes served at package_url(id, version).
  void set_package(const std::string& skill_id, const std::string& version, std::string bytes);
  std::string package_url(const std::string& skill_id, const std::string& version) const;
  // The address handed out for the skill (null: none); by default package_url(id, version
  // asked or the record's latest_version).
  void set_download_url(const std::string& skill_id, Json url);
  // An address that answers 302 to `location`.
  std::string redirect_url(const std::string& location) const;

  void set_record_status(int status);
  void set_package_status(int status);
  void set_install_status(int status);
  void set_usage_status(int status);

  // {"skill_id": ..., "report": ...} per install report, in arrival order.
  std::vector<Json> install_reports() const;
  // The "records" list of each usage batch, in arrival order.
  std::vector<Json> usage_batches() const;
  std::vector<HttpRequest> requests() const { return server_->requests(); }

 private:
  HttpResponse handle(const HttpRequest& req);

  mutable std::mutex mu_;
  std::map<std::string, Json> records_;          // "user/skill" -> record
  std::map<std::string, std::string> packages_;  // "id/version" -> bytes
  std::map<std::string, Json> download_urls_;    // id -> override
  int record_status_ = 200, package_status_ = 200, install_status_ = 200, usage_status_ = 200;
  std::vector<Json> installs_, batches_;
  std::unique_ptr<HttpStubServer> server_;
};

}  // namespace quorix::testing::marketplace_stub
