/*
 * Turns any exception into the JSON map used in command payloads, reading the class name from the
 * dynamic type's type info and adding a SkillRemoteError's endpoint and status.
 */
#include "quorix/skills/domain/exceptions.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace quorix::skills::domain::exceptions {
namespace {

// The unqualified class name of the error's dynamic type.
std::string class_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  // Where demangling fails the raw mangled name is used instead; the rfind below then keeps only
  // the last part, so a::b::SkillRemoteError yields SkillRemoteError.
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

Json error_to_dict(const std::exception& error) {
  Json out = Json::object();
  out["type"] = class_name(error);
  out["message"] = error.what();
  if (const auto* remote = dynamic_cast<const SkillRemoteError*>(&error)) {
    out["endpoint"] = remote->endpoint();
    out["status_code"] = remote->status_code() ? Json(*remote->status_code()) : Json(nullptr);
  }
  return out;
}

}  // namespace quorix::skills::domain::exceptions
