/*
 * Turns JSON values into display texts and classifies them. text_form gives the bare text of a
 * scalar and hands arrays, objects and binary values to display_text. display_text quotes strings,
 * walks containers recursively, and hands the other scalars back to text_form. The two call each
 * other, but each only for kinds the other handles in full. is_empty, is_blank and type_name map
 * each JSON kind to a truth value or a kind name.
 */
#include "quorix/core/values.h"

#include <string>

#include "quorix/core/text.h"

namespace quorix::core::values {

std::string float_text(double value) { return text::float_repr(value); }

std::string text_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      // Strings come back unquoted; only display_text adds quotes.
      return value.get_ref<const std::string&>();
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return float_text(value.get<double>());
    case Json::value_t::boolean:
      // Booleans and null take the spellings True, False and None.
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "None";
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return display_text(value);
  }
  return "None";
}

std::string display_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return text::quote_repr(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      // Items are joined by ", ", and each uses the display form, so string items are quoted:
      // ["a", 1] becomes ['a', 1].
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += display_text(item);
      }
      out += "]";
      return out;
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      // Keys are always quoted and appear in the object's own iteration order.
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += text::quote_repr(key);
        out += ": ";
        out += display_text(item);
      }
      out += "}";
      return out;
    }
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      std::string raw(bytes.begin(), bytes.end());
      // Shown like a bytes repr: b'...' with every byte outside printable ASCII as \xNN.
      std::string out = "b'";
      static constexpr char kHex[] = "0123456789abcdef";
      for (unsigned char c : raw) {
        // A backslash or quote gets a backslash in front of it, and tab, newline and return get
        // short escapes. Other control bytes, and bytes from 0x7F up, become \x with two
        // lower-case hex digits: byte 0xAB gives \xab.
        if (c == '\\' || c == '\'') {
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
          out += "\\t";
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\r') {
          out += "\\r";
        } else if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
      out += "'";
      return out;
    }
    default:
      // Numbers, booleans and null read the same inside a container as alone.
      return text_form(value);
  }
}

bool is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      // -0.0 compares equal to 0.0 and so is empty; NaN compares unequal to everything and so is
      // not.
      return value.get<double>() == 0.0;  // NaN is not empty
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    case Json::value_t::binary:
      return value.get_binary().empty();
  }
  return false;
}

bool is_blank(const Json& value) {
  // Only null and the empty string are blank; zero, false and empty containers are empty but not
  // blank.
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

std::string type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "str";
    case Json::value_t::number_integer:
    // Signed and unsigned integers share the name "int".
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "NoneType";
  }
  return "NoneType";
}

}  // namespace quorix::core::values
