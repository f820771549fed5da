/*
 * Builds the records of the built-in backend systems; each takes its base address from an
 * environment setting when that setting is non-empty, and from a fixed HTTPS origin otherwise.
 */
#include "quorix/auth/config.h"

#include <cstdlib>
#include <string>

namespace quorix::auth::config {
namespace {

std::string setting_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return value && *value ? value : fallback;
}

Json system(const char* alias, std::string url) {
  return Json{{"alias", alias},
              {"system_key", alias},
              {"url", std::move(url)},
              {"token_endpoint", DEFAULT_TOKEN_ENDPOINT}};
}

}  // namespace

std::vector<Json> get_builtin_systems() {
  return {system("zem", setting_or("QUORIX_ZEM_URL", "https://zem.quorix.io")),
          system("brask", setting_or("QUORIX_BRASK_URL", "https://brask.quorix.io"))};
}

}  // namespace quorix::auth::config
