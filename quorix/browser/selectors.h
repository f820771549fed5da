// The selector dialect of the browser driver and the script that evaluates it in a page.
//
// Dialect: CSS, a comma-separated list of alternatives (the union, in document order), the
// extra pseudo-classes ":visible", ":has-text('text')" (the element's text contains the
// text, case and runs of white space ignored) and ":has(selector)" (a descendant matches
// the selector, which may itself use the extras), and the prefix "xpath=" for an XPath
// expression (relative to the element a locator starts from).
//
// A locator is a chain of steps, each narrowing the elements of the step before:
//   {"k":"sel","s":selector}      elements matching the selector below each element
//   {"k":"text","t":text}         the smallest elements whose text contains the text
//   {"k":"nth","n":index}         the index-th element (negative counts from the end)
//   {"k":"filter","t":text}       elements whose text contains the text
#pragma once

#include <string>

#include "quorix/core/json.h"

namespace quorix::browser::selectors {

// A JavaScript expression that evaluates to `async (op, args, fn) => result`, the helper
// that resolves locator chains and checks elements inside the page. Operations:
//   "count"   {steps}                 -> number of elements
//   "state"   {steps}                 -> {"count", "visible", "enabled", "editable"} of the first
//   "point"   {steps}                 -> {"state": "ok"|"missing"|"hidden"|"disabled"|"covered",
//                                        "x", "y"}; scrolls the first element into view
//   "fill"    {steps, value}          -> "ok"|"missing"|"hidden"|"disabled"|"readonly"|"noinput"
//   "text"    {steps}                 -> inner text of the first element, or null
//   "box"     {steps}                 -> page coordinates {"x","y","width","height"} or null
//   "scroll"  {steps}                 -> "ok"|"missing"|"hidden"
//   "eval"    {steps}, fn             -> fn(first element), or {"__missing": true}
//   "element" {steps}                 -> the first element itself (or null)
const std::string& helper_script();

// Builds the expression that calls the helper with `op`, `args` and, when given, the
// caller's script `fn` (a function source).
std::string call_expression(const std::string& op, const Json& args,
                            const std::string& fn = std::string());

}  // namespace quorix::browser::selectors
