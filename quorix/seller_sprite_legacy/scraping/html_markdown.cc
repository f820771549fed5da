/*
 * Converts HTML to Markdown in three stages. The first call binds libxml2 at run time through
 * dlopen. The text is then parsed, with a fragment wrapped in a private container element, and
 * unwanted nodes are cut from the tree in place: dropped tag names, hidden elements and data:
 * images. Finally, Renderer walks from body (or the container), keeping inline text in a buffer
 * that it flushes into a new Markdown block whenever a block element starts. mark_block_holders
 * runs first, so inline elements that contain blocks are treated as blocks. Every helper reads
 * g_xml, so bind_parser must have succeeded first.
 */
#include "quorix/seller_sprite_legacy/scraping/html_markdown.h"

#include <dlfcn.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "quorix/core/text.h"

namespace quorix::seller_sprite_legacy::scraping::html_markdown {

ConverterUnavailableError::~ConverterUnavailableError() = default;

namespace {

// libxml2 is looked up when the first conversion runs, so that a machine without it loses
// the Markdown conversion alone.
struct LibXml {
  // Each pointer is filled by bind_symbol from the libxml2 symbol of the same name; decltype keeps
  // the header's signatures.
  decltype(&::xmlInitParser) init_parser;
  decltype(&::htmlReadMemory) read_memory;
  decltype(&::xmlFreeDoc) free_doc;
  decltype(&::xmlHasProp) has_prop;
  decltype(&::xmlNodeGetContent) node_get_content;
  decltype(&::xmlUnlinkNode) unlink_node;
  decltype(&::xmlFreeNode) free_node;
  // dlsym on a variable yields the variable's address, so this points at libxml2's own pointer and
  // free_text dereferences it at each call.
  xmlFreeFunc* free;  // the library's deallocator, a variable of its own
};

// Only the headers supply types and constants here; every libxml2 function is reached through
// g_xml.
constexpr const char* kLibraryName = "libxml2.so.2";
// Name looked up in place of kLibraryName while a test makes the parser unavailable.
constexpr const char* kMissingLibraryName = "libquorix-no-such-libxml2.so";

std::mutex g_bind_mutex;
bool g_unavailable = false;  // guarded by g_bind_mutex
// Set once, under g_bind_mutex, by the first successful binding; every conversion passes
// through bind_parser() (and so that mutex) before it reads it.
const LibXml* g_xml = nullptr;

template <class F>
void bind_symbol(void* handle, const char* name, F& out) {
  // A missing symbol makes the whole converter unavailable and names that symbol in the message.
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    throw ConverterUnavailableError(std::string("HTML 转 Markdown 转换器不可用：缺少 ") + name);
  }
  out = reinterpret_cast<F>(symbol);
}

// Returns at once when already bound, unless the test switch is on. In that case it tries the
// nonexistent name, so it throws even after an earlier successful binding, and g_xml stays as it
// was. Once the switch is cleared, the earlier binding is reused without reloading.
void bind_parser() {
  std::lock_guard<std::mutex> lock(g_bind_mutex);
  if (g_xml && !g_unavailable) return;
  const char* name = g_unavailable ? kMissingLibraryName : kLibraryName;
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Prefers the loader's own message and falls back to the library name.
    const char* error = dlerror();
    throw ConverterUnavailableError(std::string("HTML 转 Markdown 转换器不可用：") +
                                    (error ? error : name));
  }
  LibXml lib{};
  bind_symbol(handle, "xmlInitParser", lib.init_parser);
  bind_symbol(handle, "htmlReadMemory", lib.read_memory);
  bind_symbol(handle, "xmlFreeDoc", lib.free_doc);
  bind_symbol(handle, "xmlHasProp", lib.has_prop);
  bind_symbol(handle, "xmlNodeGetContent", lib.node_get_content);
  bind_symbol(handle, "xmlUnlinkNode", lib.unlink_node);
  bind_symbol(handle, "xmlFreeNode", lib.free_node);
  bind_symbol(handle, "xmlFree", lib.free);
  // The parser is initialized once per binding, before any parse can run.
  lib.init_parser();
  // Published only after every symbol has resolved, so no conversion sees a partial table.
  g_xml = new LibXml(lib);  // kept for the life of the process, like the library
}

// Strings that libxml2 allocates must be released with its own deallocator; null is ignored.
void free_text(xmlChar* value) {
  if (value) (*g_xml->free)(value);
}

std::string name_of(const xmlNode* node) {
  return node->name ? reinterpret_cast<const char*>(node->name) : "";
}

bool is_element(const xmlNode* node) { return node && node->type == XML_ELEMENT_NODE; }

// Returns nullopt only when the attribute is absent. An attribute without a value yields an empty
// string, so for example a bare `hidden` attribute still counts as present.
std::optional<std::string> attribute(const xmlNode* node, const char* name) {
  const xmlAttr* attr = g_xml->has_prop(node, reinterpret_cast<const xmlChar*>(name));
  if (!attr) return std::nullopt;
  xmlChar* value = g_xml->node_get_content(reinterpret_cast<const xmlNode*>(attr));
  std::string text = value ? reinterpret_cast<const char*>(value) : "";
  free_text(value);
  return text;
}

// Unlinks before freeing so the parent and sibling links stay consistent. Callers read child->next
// before calling this, because the node is gone afterwards.
void remove(xmlNode* node) {
  g_xml->unlink_node(node);
  g_xml->free_node(node);
}

// ---- cleaning --------------------------------------------------------------------------------

const std::unordered_set<std::string> kDropped = {"script",   "style", "svg",
                                                  "noscript", "meta",  "link"};

// Dropped elements go with their whole subtree. Every other child is searched recursively, text
// nodes included, and they simply have no children.
void remove_named(xmlNode* node) {
  for (xmlNode* child = node->children; child;) {
    xmlNode* next = child->next;
    if (is_element(child) && kDropped.count(name_of(child))) {
      remove(child);
    } else {
      remove_named(child);
    }
    child = next;
  }
}

// hidden counts with any value, aria-hidden only when it is exactly "true". Style is compared
// after removing spaces and lowercasing, so "Display : None" becomes "display:none" and matches;
// tabs are not removed.
bool hidden(const xmlNode* node) {
  if (attribute(node, "hidden")) return true;
  if (attribute(node, "aria-hidden") == std::optional<std::string>("true")) return true;
  std::string style = attribute(node, "style").value_or("");
  style.erase(std::remove(style.begin(), style.end(), ' '), style.end());
  style = core::text::to_lower(style);
  return style.find("display:none") != std::string::npos ||
         style.find("visibility:hidden") != std::string::npos;
}

// Pre-order walk; a removed element takes its descendants with it, so they are never
// visited, as in a walk over the elements in document order that skips detached ones.
void remove_hidden(xmlNode* node) {
  for (xmlNode* child = node->children; child;) {
    xmlNode* next = child->next;
    if (is_element(child) && hidden(child)) {
      remove(child);
    } else {
      remove_hidden(child);
    }
    child = next;
  }
}

// Drops img and source elements whose src begins with "data:", case-sensitively, because rfind(…,
// 0) == 0 is a prefix test. Other elements are searched recursively.
void remove_data_images(xmlNode* node) {
  for (xmlNode* child = node->children; child;) {
    xmlNode* next = child->next;
    std::string name = is_element(child) ? name_of(child) : "";
    if ((name == "img" || name == "source") &&
        attribute(child, "src").value_or("").rfind("data:", 0) == 0) {
      remove(child);
    } else {
      remove_data_images(child);
    }
    child = next;
  }
}

// Depth-first in document order, so the first body wins. Starting there leaves head content such
// as the title out of the Markdown.
xmlNode* find_body(xmlNode* node) {
  for (xmlNode* child = node->children; child; child = child->next) {
    if (!is_element(child)) continue;
    if (name_of(child) == "body") return child;
    if (xmlNode* found = find_body(child)) return found;
  }
  return nullptr;
}

// ---- rendering -------------------------------------------------------------------------------

const std::unordered_set<std::string> kBlocks = {
    "address", "article", "aside", "blockquote", "body",    "center",   "dd",         "details",
    "dialog",  "dir",     "div",   "dl",         "dt",      "fieldset", "figcaption", "figure",
    "footer",  "form",    "h1",    "h2",         "h3",      "h4",       "h5",         "h6",
    "header",  "hgroup",  "hr",    "html",       "li",      "main",     "menu",       "nav",
    "ol",      "p",       "pre",   "section",    "summary", "table",    "tbody",      "td",
    "tfoot",   "th",      "thead", "tr",         "ul",      "caption",  "head",       "title"};

bool is_block(const xmlNode* node) { return is_element(node) && kBlocks.count(name_of(node)); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Collapses runs of HTML white space into one blank and trims; the line-break marker '\x01'
// (from <br>) becomes a Markdown hard break.
std::string normalize_inline(const std::string& text) {
  std::string out;
  bool pending_space = false;
  for (char c : text) {
    if (is_space(c)) {
      pending_space = true;
      continue;
    }
    if (c == '\x01') {
      out += "  \n";
      pending_space = false;
      continue;
    }
    // Blanks are emitted only before a visible character and never at the start of a line, so
    // leading and trailing blanks vanish. For example, "  a \n b\x01 c " gives "a b  \nc".
    if (pending_space && !out.empty() && out.back() != '\n') out += ' ';
    pending_space = false;
    out += c;
  }
  // Trailing hard breaks say nothing.
  while (out.size() >= 3 && out.compare(out.size() - 3, 3, "  \n") == 0) out.resize(out.size() - 3);
  return out;
}

// Collects finished Markdown blocks in `blocks`. Sub-renderers for nested content share the holder
// set by reference, so that set must outlive every Renderer built from it.
class Renderer {
 public:
  explicit Renderer(const std::unordered_set<const xmlNode*>& with_blocks)
      : with_blocks_(with_blocks) {}

  std::vector<std::string> blocks;

  void render_children(const xmlNode* node) {
    for (const xmlNode* child = node->children; child; child = child->next) render(child);
    // The closing flush turns trailing inline text into its own block.
    flush();
  }

  // Text goes raw into the inline buffer and is normalized only at flush. Inline elements that are
  // not holders render through inline_of. A block element first flushes the pending text, so text
  // before it becomes a separate block. Any block or holder without a case of its own, such as
  // div, p or a holder <a>, just renders its children.
  void render(const xmlNode* node) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      inline_ += content(node);
      return;
    }
    if (!is_element(node)) return;
    std::string name = name_of(node);
    if (!is_block(node) && !with_blocks_.count(node)) {
      inline_ += inline_of(node);
      return;
    }
    flush();
    // Accepts h1 to h6 only; "h3", for example, gives three '#' characters. Hard breaks become
    // blanks because a heading must stay on one line, and an empty heading is dropped.
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      std::string text = normalize_inline(inline_text(node));
      text = core::text::replace_all(text, "  \n", " ");
      if (!text.empty()) blocks.push_back(std::string(name[1] - '0', '#') + " " + text);
    } else if (name == "hr") {
      blocks.push_back("---");
    } else if (name == "pre") {
      // Takes the raw, unnormalized text, so white space inside pre is kept. One leading newline
      // and all trailing line breaks are stripped before fencing.
      std::string text = raw_text(node);
      if (!text.empty() && text.front() == '\n') text.erase(0, 1);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      blocks.push_back("```\n" + text + "\n```");
    } else if (name == "ul" || name == "ol") {
      std::string list = render_list(node, name == "ol");
      if (!list.empty()) blocks.push_back(list);
    } else if (name == "table") {
      std::string table = render_table(node);
      if (!table.empty()) blocks.push_back(table);
    } else if (name == "blockquote") {
      std::string inner = sub_render(node, "\n\n");
      if (!inner.empty()) blocks.push_back(prefix_lines(inner, "> ", ">"));
    } else {
      render_children(node);
    }
  }

  void flush() {
    std::string text = normalize_inline(inline_);
    inline_.clear();
    if (!text.empty()) blocks.push_back(text);
  }

 private:
  const std::unordered_set<const xmlNode*>& with_blocks_;
  std::string inline_;

  // The node's own text, without descendants; empty when libxml2 stored none.
  static std::string content(const xmlNode* node) {
    return node->content ? reinterpret_cast<const char*>(node->content) : "";
  }

  // All descendant text concatenated, with markup dropped. pre and code use this.
  static std::string raw_text(const xmlNode* node) {
    xmlChar* value = g_xml->node_get_content(node);
    std::string text = value ? reinterpret_cast<const char*>(value) : "";
    free_text(value);
    return text;
  }

  std::string inline_text(const xmlNode* node) {
    std::string out;
    for (const xmlNode* child = node->children; child; child = child->next) {
      out += inline_of(child);
    }
    return out;
  }

  // Wraps `inner` in `mark`, keeping its outer white space outside the marks.
  static std::string wrap(const std::string& inner, const std::string& mark) {
    // Example: wrap(" bold ", "**") gives " **bold** ". An all-space input comes back unmarked,
    // and an empty one gives "".
    std::size_t b = 0;
    while (b < inner.size() && is_space(inner[b])) ++b;
    std::size_t e = inner.size();
    while (e > b && is_space(inner[e - 1])) --e;
    if (b == e) return inner.substr(0, b);
    return inner.substr(0, b) + mark + inner.substr(b, e - b) + mark + inner.substr(e);
  }

  // A block or holder met inside inline content is rendered by a sub-renderer, and its blocks are
  // joined with blanks and padded by blanks that normalize_inline collapses later. br becomes the
  // marker that normalize_inline turns into a hard break. code uses raw text, so nested markup is
  // dropped.
  std::string inline_of(const xmlNode* node) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) return content(node);
    if (!is_element(node)) return "";
    std::string name = name_of(node);
    if (is_block(node) || with_blocks_.count(node)) {
      // A block inside inline content (a table cell's paragraphs): joined on one line.
      Renderer sub(with_blocks_);
      sub.render(node);
      sub.flush();
      return " " + core::text::join(sub.blocks, " ") + " ";
    }
    if (name == "br") return "\x01";
    if (name == "strong" || name == "b") return wrap(inline_text(node), "**");
    if (name == "em" || name == "i") return wrap(inline_text(node), "*");
    if (name == "code" || name == "kbd" || name == "samp") {
      std::string text = normalize_inline(raw_text(node));
      return text.empty() ? "" : "`" + text + "`";
    }
    if (name == "a") {
      std::string text = normalize_inline(inline_text(node));
      auto href = attribute(node, "href");
      // A link without an href or text keeps only its text, padded with blanks; <a>x</a> gives " x
      // ". A link with no text disappears.
      if (!href || href->empty() || text.empty()) return text.empty() ? "" : " " + text + " ";
      return "[" + text + "](" + *href + ")";
    }
    if (name == "img") {
      auto src = attribute(node, "src");
      // An image without src renders as nothing; alt text is optional.
      if (!src || src->empty()) return "";
      return "![" + normalize_inline(attribute(node, "alt").value_or("")) + "](" + *src + ")";
    }
    return inline_text(node);
  }

  std::string sub_render(const xmlNode* node, const char* separator) {
    Renderer sub(with_blocks_);
    sub.render_children(node);
    return core::text::join(sub.blocks, separator);
  }

  // Prefixes every line, and gives lines that are empty the empty_line form instead. For example,
  // "a\n\nb" with "> " and ">" gives "> a\n>\n> b". A text ending in '\n' yields one last empty
  // line.
  static std::string prefix_lines(const std::string& text, const std::string& first,
                                  const std::string& empty_line) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!out.empty()) out += '\n';
      out += line.empty() ? empty_line : first + line;
      start = end + 1;
    }
    return out;
  }

  // The first line gets the marker, and later non-empty lines are indented by its width: "a\nb"
  // with "1. " gives "1. a\n   b".
  static std::string indent_item(const std::string& text, const std::string& marker) {
    std::string pad(marker.size(), ' ');
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!first) out += '\n';
      out += first ? marker + line : (line.empty() ? "" : pad + line);
      first = false;
      start = end + 1;
    }
    return out;
  }

  // An ol's start attribute sets the first number: start="3" numbers 3., 4., …. When parse_int
  // gives no value, numbering starts at 1. An empty li still gets its marker. Non-li children
  // become items of their own and are skipped only when they render empty.
  std::string render_list(const xmlNode* list, bool ordered) {
    long number = 1;
    if (ordered) {
      if (auto start = core::text::parse_int(attribute(list, "start").value_or(""))) {
        number = *start;
      }
    }
    std::vector<std::string> items;
    for (const xmlNode* child = list->children; child; child = child->next) {
      if (!is_element(child)) continue;
      std::string body = name_of(child) == "li" ? sub_render(child, "\n") : sub_render_one(child);
      if (name_of(child) != "li" && body.empty()) continue;
      std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
      items.push_back(indent_item(body, marker));
    }
    return core::text::join(items, "\n");
  }

  std::string sub_render_one(const xmlNode* node) {
    Renderer sub(with_blocks_);
    sub.render(node);
    sub.flush();
    return core::text::join(sub.blocks, "\n");
  }

  // Puts a cell's blocks on one line, with hard breaks and newlines turned into blanks. Pipes are
  // escaped so they cannot split the column.
  std::string cell_text(const xmlNode* cell) {
    Renderer sub(with_blocks_);
    sub.render_children(cell);
    std::string text = core::text::join(sub.blocks, " ");
    text = core::text::replace_all(text, "  \n", " ");
    text = core::text::replace_all(text, "\n", " ");
    return core::text::replace_all(text, "|", "\\|");
  }

  // Collects rows directly under the table and inside thead, tbody or tfoot, in document order.
  // Rows of tables nested in cells are not collected here.
  void collect_rows(const xmlNode* node, std::vector<const xmlNode*>& rows,
                    std::vector<bool>& in_head, bool head) {
    for (const xmlNode* child = node->children; child; child = child->next) {
      if (!is_element(child)) continue;
      std::string name = name_of(child);
      if (name == "tr") {
        rows.push_back(child);
        in_head.push_back(head);
      } else if (name == "thead" || name == "tbody" || name == "tfoot") {
        collect_rows(child, rows, in_head, name == "thead");
      }
    }
  }

  // Every row becomes one Markdown line, and the first row is always the header, padded to the
  // widest row. Padding example: with rows of 3, 1 and 1 cells, real is 5 and padding is 2 + 2 =
  // 4, so body rows are padded to 3. With rows of 4, 1, 1 and 1, padding is 9 against a real of 7,
  // so body rows keep their own cells. An empty row then still gets one empty cell, because its
  // width is 1.
  std::string render_table(const xmlNode* table) {
    std::vector<const xmlNode*> rows;
    std::vector<bool> in_head;
    collect_rows(table, rows, in_head, false);
    std::vector<std::vector<std::string>> cells;
    std::size_t columns = 0;
    for (const xmlNode* row : rows) {
      std::vector<std::string> line;
      for (const xmlNode* cell = row->children; cell; cell = cell->next) {
        if (!is_element(cell)) continue;
        std::string name = name_of(cell);
        if (name == "td" || name == "th") line.push_back(cell_text(cell));
      }
      columns = std::max(columns, line.size());
      cells.push_back(std::move(line));
    }
    if (cells.empty() || columns == 0) return std::string();
    // Short body rows are padded to the widest row only while the padding stays within the
    // number of cells the table really has; past that they keep their own cells, so that
    // the text stays proportional to the HTML.
    std::size_t real = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      real += cells[i].size();
      if (i > 0) padding += columns - cells[i].size();
    }
    const bool pad_body = padding <= real;
    // resize fills the missing cells with empty strings; {"a","b"} gives "| a | b |".
    auto format = [](std::vector<std::string> line, std::size_t width) {
      if (line.size() < width) line.resize(width);
      std::string out = "|";
      for (const auto& cell : line) out += " " + cell + " |";
      return out;
    };
    // The first row is the header row whether or not it was marked as one.
    std::vector<std::string> lines;
    lines.push_back(format(std::move(cells[0]), columns));
    std::string rule = "|";
    // One rule cell per column: two columns give "| --- | --- |".
    for (std::size_t i = 0; i < columns; ++i) rule += " --- |";
    lines.push_back(rule);
    for (std::size_t i = 1; i < cells.size(); ++i) {
      lines.push_back(format(std::move(cells[i]), pad_body ? columns : 1));
    }
    return core::text::join(lines, "\n");
  }
};

// Inline elements that hold blocks are rendered as blocks themselves.
bool mark_block_holders(const xmlNode* node, std::unordered_set<const xmlNode*>& holders) {
  // Returns true when the subtree holds a block element, and records each inline element that has
  // one below it. For example, in <a><div>x</div></a> the div makes the a a holder.
  bool any = false;
  for (const xmlNode* child = node->children; child; child = child->next) {
    if (!is_element(child)) continue;
    bool inner = mark_block_holders(child, holders);
    if (inner && !is_block(child)) holders.insert(child);
    if (inner || is_block(child)) any = true;
  }
  return any;
}

bool has_document_tags(std::string_view html) {
  // Compares the four characters after each '<', lowercased, so "<HTML lang>" and "<body>" count
  // but "</body>" does not. Any tag name beginning with those four letters also counts.
  for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    std::string_view rest = html.substr(i + 1, 4);
    std::string tag;
    for (char c : rest) tag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tag == "html" || tag == "body") return true;
  }
  return false;
}

struct DocFree {
  // Used as the unique_ptr deleter, so the parsed document is freed on every return path.
  void operator()(xmlDoc* doc) const { g_xml->free_doc(doc); }
};

}  // namespace

std::string html_to_markdown(std::string_view html) {
  // Binding runs before the empty check, so a missing library throws even for empty input.
  bind_parser();
  if (html.empty()) return std::string();
  // Without implied elements the parser nests whatever follows the first top-level element
  // inside it; a fragment is therefore parsed inside a container of our own, which is then
  // rendered as the document itself. A whole document has its single html root.
  const bool document = has_document_tags(html);
  std::string text;
  if (!document) {
    // `text` is declared outside the branch because `html` views it until the parse is done.
    text.reserve(html.size() + 40);
    text += "<quorix-fragment>";
    text += html;
    text += "</quorix-fragment>";
    html = text;
  }
  // The flags make the parser lenient and silent, keep it off the network, and stop it from adding
  // html, body or a default doctype. The size is passed as an int.
  std::unique_ptr<xmlDoc, DocFree> doc(g_xml->read_memory(
      html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
      HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
          HTML_PARSE_NOIMPLIED | HTML_PARSE_NODEFDTD | HTML_PARSE_COMPACT));
  // An unparsable input yields an empty result rather than an error.
  if (!doc) return std::string();
  // A document node can be walked like an element node here. For a fragment, the walk is narrowed
  // to the container that was added above.
  xmlNode* root = reinterpret_cast<xmlNode*>(doc.get());
  if (!document) {
    for (xmlNode* child = root->children; child; child = child->next) {
      if (is_element(child) && name_of(child) == "quorix-fragment") {
        root = child;
        break;
      }
    }
  }
  // All three cleanups change the tree in place before rendering, so the renderer never meets the
  // removed nodes.
  remove_named(root);
  remove_hidden(root);
  remove_data_images(root);
  const xmlNode* start = find_body(root);
  if (!start) start = root;
  // The container of a fragment (or the document node) is not itself rendered.
  const bool container = start == root;

  std::unordered_set<const xmlNode*> holders;
  mark_block_holders(start, holders);
  Renderer renderer(holders);
  // The document node or fragment container contributes only its children. A body is rendered as a
  // block of its own, and it is in kBlocks.
  if (container) {
    renderer.render_children(start);
  } else {
    renderer.render(start);
    renderer.flush();
  }
  // Blocks are separated by blank lines and followed by one newline; an input that renders to
  // nothing gives "".
  std::string out = core::text::join(renderer.blocks, "\n\n");
  if (!out.empty()) out += '\n';
  return out;
}

namespace detail {
// Takes the binding mutex, so the switch takes effect at the next bind_parser call and never in
// the middle of a binding.
void set_unavailable_for_testing(bool unavailable) {
  std::lock_guard<std::mutex> lock(g_bind_mutex);
  g_unavailable = unavailable;
}
}  // namespace detail

}  // namespace quorix::seller_sprite_legacy::scraping::html_markdown
