// Text forms of JSON values, and the empty/blank tests that many rules share.
#pragma once

#include <string>

#include "quorix/core/json.h"

namespace quorix::core::values {

// Text form: text as is, integers in decimal, True/False, None, floats by float_text,
// lists and maps by display_text.
std::string text_form(const Json& value);

// Display form of a value inside a container: texts quoted ('a', with the usual escapes),
// everything else as text_form; lists as ['a', 1], maps as {'k': None}.
std::string display_text(const Json& value);

// Shortest round-trip digits, plain notation with at least one decimal while the decimal
// exponent is -4..15 ("2.0", "0.0001", "1000000000000000.0"), else exponent form with a
// sign and two or more exponent digits ("1e+16", "1.5e-05"); "nan", "inf", "-inf".
std::string float_text(double value);

// Empty: null, false, numeric zero, empty text, empty list, empty map.
bool is_empty(const Json& value);

// Blank: null or empty text (0 and false are not blank).
bool is_blank(const Json& value);

// Name of the value's kind for messages: "str", "int", "float", "bool", "NoneType",
// "list", "dict".
std::string type_name(const Json& value);

}  // namespace quorix::core::values
