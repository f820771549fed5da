/*
 * Supplies the in-page JavaScript that resolves locator chains and acts on the first match, and
 * wraps it in a call the driver can evaluate. The script is an async arrow function held in a raw
 * string. It parses each selector into comma-separated alternatives of combinator steps with extra
 * filters, or into an XPath. It then walks the chain from the document, each step narrowing the
 * previous step's results into a duplicate-free, document-ordered list, and finally branches on
 * the operation name, throwing for an unknown one. helper_script keeps one copy of that source,
 * and call_expression appends the call's arguments to it.
 */
#include "quorix/browser/selectors.h"

namespace quorix::browser::selectors {

namespace {

// Kept in one raw string: the page gets a fresh copy with every call, so nothing of ours is
// left behind in the page's globals, and a page script cannot reach it.
constexpr const char* kHelper = R"JS((async (op, args, fn) => {
  const norm = s => String(s == null ? '' : s).replace(/\s+/g, ' ').trim();
  const low = s => norm(s).toLowerCase();
  const textOf = el => el.textContent || '';
  const fail = msg => { throw new Error('Invalid selector: ' + msg); };

  // Splits at `sep` outside quotes, brackets and parentheses.
  const splitTop = (s, sep) => {
    const out = []; let depth = 0, quote = null, start = 0;
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (quote) { if (c === '\\') i++; else if (c === quote) quote = null; continue; }
      if (c === '"' || c === "'") quote = c;
      else if (c === '(' || c === '[') depth++;
      else if (c === ')' || c === ']') depth--;
      else if (c === sep && depth === 0) { out.push(s.slice(start, i)); start = i + 1; }
    }
    out.push(s.slice(start));
    return out;
  };

  // Index of the parenthesis that closes the one opened just before `i`.
  const closing = (s, i) => {
    let depth = 1, quote = null;
    for (; i < s.length; i++) {
      const c = s[i];
      if (quote) { if (c === '\\') i++; else if (c === quote) quote = null; continue; }
      if (c === '"' || c === "'") quote = c;
      else if (c === '(') depth++;
      else if (c === ')') { depth--; if (depth === 0) return i; }
    }
    fail('unclosed parenthesis');
  };

  const unquote = s => {
    s = s.trim();
    if (s.length >= 2 && (s[0] === '"' || s[0] === "'") && s[s.length - 1] === s[0]) {
      return s.slice(1, -1).replace(/\\(.)/g, '$1');
    }
    return s;
  };

  const cache = new Map();
  // A selector becomes a list of alternatives; an alternative a list of steps
  // {comb, css, filters}; an "xpath=" selector becomes {xpath}.
  const parse = sel => {
    if (cache.has(sel)) return cache.get(sel);
    let result;
    const trimmed = sel.trim();
    if (trimmed.startsWith('xpath=')) result = { xpath: trimmed.slice(6) };
    else result = { alts: splitTop(sel, ',').map(parseAlt) };
    cache.set(sel, result);
    return result;
  };

  const parseAlt = alt => {
    const steps = [];
    let comb = ' ', css = '', filters = [], i = 0, quote = null, depth = 0;
    const s = alt.trim();
    if (!s) fail('empty selector in "' + alt + '"');
    const push = () => {
      if (css.trim() === '' && filters.length === 0) return;
      steps.push({ comb, css: css.trim() || '*', filters });
      comb = ' '; css = ''; filters = [];
    };
    while (i < s.length) {
      const c = s[i];
      if (quote) { css += c; if (c === '\\') { css += s[i + 1] || ''; i += 2; continue; } if (c === quote) quote = null; i++; continue; }
      if (c === '"' || c === "'") { quote = c; css += c; i++; continue; }
      if (c === '[' || c === '(') { depth++; css += c; i++; continue; }
      if (c === ']' || c === ')') { depth--; css += c; i++; continue; }
      if (depth === 0 && (c === ' ' || c === '\t' || c === '\n' || c === '>' || c === '+' || c === '~')) {
        let j = i, found = ' ';
        while (j < s.length && ' \t\n>+~'.includes(s[j])) { if (s[j] !== ' ' && s[j] !== '\t' && s[j] !== '\n') found = s[j]; j++; }
        if (css.trim() !== '' || filters.length) { push(); }
        comb = found;
        i = j; continue;
      }
      if (depth === 0 && c === ':') {
        const rest = s.slice(i);
        if (rest.startsWith(':visible') && !/^[\w-]/.test(rest.slice(8))) { filters.push({ visible: true }); i += 8; continue; }
        if (rest.startsWith(':has-text(')) {
          const end = closing(s, i + 10);
          filters.push({ text: low(unquote(s.slice(i + 10, end))) }); i = end + 1; continue;
        }
        if (rest.startsWith(':has(')) {
          const end = closing(s, i + 5);
          filters.push({ has: parse(s.slice(i + 5, end)) }); i = end + 1; continue;
        }
      }
      css += c; i++;
    }
    push();
    if (!steps.length) fail('empty selector in "' + alt + '"');
    return steps;
  };

  const isVisible = el => {
    const style = getComputedStyle(el);
    if (style.visibility !== 'visible') return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const isEnabled = el => {
    if (['BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'OPTION', 'OPTGROUP'].includes(el.tagName) && el.matches(':disabled')) return false;
    return el.getAttribute('aria-disabled') !== 'true';
  };
  const isEditable = el => {
    if (!isEnabled(el)) return false;
    if ((el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') && el.readOnly) return false;
    return true;
  };

  const passes = (el, filters) => {
    for (const f of filters) {
      if (f.visible && !isVisible(el)) return false;
      if (f.text !== undefined && !low(textOf(el)).includes(f.text)) return false;
      if (f.has && query(el, f.has).length === 0) return false;
    }
    return true;
  };

  const docOrder = list => list.sort((a, b) => a === b ? 0 : (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) ? -1 : 1);

  const matches = (el, css) => { try { return el.matches(css); } catch (e) { fail(css); } };
  const all = (root, css) => { try { return root.querySelectorAll(css); } catch (e) { fail(css); } };

  const queryAlt = (root, steps) => {
    let current = [root];
    for (const st of steps) {
      const next = new Set();
      for (const r of current) {
        let cands = [];
        if (st.comb === '>') cands = [...(r.children || [])].filter(e => matches(e, st.css));
        else if (st.comb === '+') { const n = r.nextElementSibling; cands = n && matches(n, st.css) ? [n] : []; }
        else if (st.comb === '~') { for (let n = r.nextElementSibling; n; n = n.nextElementSibling) if (matches(n, st.css)) cands.push(n); }
        else cands = all(r, st.css);
        for (const c of cands) if (passes(c, st.filters)) next.add(c);
      }
      current = [...next];
    }
    return current;
  };

  const query = (root, parsed) => {
    if (parsed.xpath !== undefined) {
      let expr = parsed.xpath;
      if (root.nodeType !== Node.DOCUMENT_NODE && expr.startsWith('/')) expr = '.' + expr;
      const doc = root.ownerDocument || root;
      let snap;
      try { snap = doc.evaluate(expr, root, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null); }
      catch (e) { fail('xpath=' + parsed.xpath); }
      const out = [];
      for (let i = 0; i < snap.snapshotLength; i++) { const n = snap.snapshotItem(i); if (n.nodeType === Node.ELEMENT_NODE) out.push(n); }
      return out;
    }
    const set = new Set();
    for (const alt of parsed.alts) for (const e of queryAlt(root, alt)) set.add(e);
    return docOrder([...set]);
  };

  const SKIP = new Set(['HEAD', 'SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'TITLE', 'META', 'LINK']);
  const byText = (root, text) => {
    const want = low(text);
    const base = root.nodeType === Node.DOCUMENT_NODE ? (root.body || root.documentElement) : root;
    if (!base) return [];
    const out = [];
    const walk = el => {
      if (SKIP.has(el.tagName) || !low(textOf(el)).includes(want)) return false;
      let inChild = false;
      for (const c of el.children) if (walk(c)) inChild = true;
      if (!inChild) out.push(el);
      return true;
    };
    if (root.nodeType === Node.DOCUMENT_NODE) walk(base);
    else for (const c of base.children) walk(c);
    return docOrder(out);
  };

  const resolve = steps => {
    let current = [document];
    for (const st of steps) {
      if (st.k === 'sel') {
        const parsed = parse(st.s);
        const set = new Set();
        for (const r of current) for (const e of query(r, parsed)) set.add(e);
        current = docOrder([...set]);
      } else if (st.k === 'text') {
        const set = new Set();
        for (const r of current) for (const e of byText(r, st.t)) set.add(e);
        current = docOrder([...set]);
      } else if (st.k === 'nth') {
        const i = st.n < 0 ? current.length + st.n : st.n;
        current = i >= 0 && i < current.length ? [current[i]] : [];
      } else if (st.k === 'filter') {
        const want = low(st.t);
        current = current.filter(e => low(textOf(e)).includes(want));
      }
    }
    return current.filter(e => e && e.nodeType === Node.ELEMENT_NODE);
  };

  const first = () => resolve(args.steps)[0] || null;
  const center = el => {
    const rects = [...el.getClientRects()].filter(r => r.width > 0 && r.height > 0);
    const r = rects[0] || el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  };

  switch (op) {
    case 'count': return resolve(args.steps).length;
    case 'state': {
      const list = resolve(args.steps); const el = list[0];
      if (!el) return { count: 0, visible: false, enabled: false, editable: false };
      return { count: list.length, visible: isVisible(el), enabled: isEnabled(el), editable: isEditable(el) };
    }
    case 'point': {
      const el = first();
      if (!el) return { state: 'missing' };
      if (!isVisible(el)) return { state: 'hidden' };
      if (!isEnabled(el)) return { state: 'disabled' };
      el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
      const p = center(el);
      const hit = document.elementFromPoint(p.x, p.y);
      if (hit && hit !== el && !el.contains(hit)) {
        // An element drawn over another one gets the click; a label's control counts as its own.
        if (!(el.control && (hit === el.control))) return { state: 'covered' };
      }
      return { state: 'ok', x: p.x, y: p.y };
    }
    case 'scroll': {
      const el = first();
      if (!el) return 'missing';
      if (!isVisible(el)) return 'hidden';
      el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
      return 'ok';
    }
    case 'fill': {
      const el = first();
      if (!el) return 'missing';
      if (!isVisible(el)) return 'hidden';
      if (!isEnabled(el)) return 'disabled';
      if (!isEditable(el)) return 'readonly';
      const value = String(args.value);
      if (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') {
        const proto = el.tagName === 'INPUT' ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
        el.focus();
        Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
        el.dispatchEvent(new InputEvent('input', { bubbles: true, composed: true, inputType: 'insertText', data: value }));
        el.dispatchEvent(new Event('change', { bubbles: true }));
        return 'ok';
      }
      if (el.isContentEditable) {
        el.focus();
        const range = document.createRange(); range.selectNodeContents(el);
        const selection = window.getSelection(); selection.removeAllRanges(); selection.addRange(range);
        if (value) document.execCommand('insertText', false, value); else document.execCommand('delete');
        return 'ok';
      }
      return 'noinput';
    }
    case 'text': { const el = first(); return el ? el.innerText : null; }
    case 'box': {
      const el = first();
      if (!el || !isVisible(el)) return null;
      el.scrollIntoView({ block: 'nearest', inline: 'nearest', behavior: 'instant' });
      const r = el.getBoundingClientRect();
      return { x: r.left + window.scrollX, y: r.top + window.scrollY, width: r.width, height: r.height };
    }
    case 'eval': {
      const el = first();
      if (!el) return { __missing: true };
      const value = typeof fn === 'function' ? await fn(el) : fn;
      return { value: value === undefined ? null : value };
    }
    case 'element': return first();
  }
  throw new Error('unknown helper operation ' + op);
}))JS";

}  // namespace

// In the script, a selector alternative is cut into steps at whitespace and at >, + or ~ outside
// quotes, brackets and parentheses. In a run of combinators the last non-space one wins, so "a > +
// b" links b to a with +. A step with filters but no CSS gets "*", so "ul > :visible" keeps
// visible children of any tag. ":visible" is only taken when no word character or hyphen follows
// it. ":has-text" and ":has" find their end with closing(), which skips quoted parentheses. Any
// other colon stays in the CSS, and invalid CSS surfaces as "Invalid selector: " plus the
// offending part.
const std::string& helper_script() {
  // Built from kHelper on the first call only; later calls return the same string, which lives
  // until the process exits, so callers may keep the reference.
  static const std::string script = kHelper;
  return script;
}

// The helper is async, so the expression evaluates to a promise. Operations that act on an element
// use the first match. "point" scrolls it to the viewport's centre and takes the middle of its
// first non-empty client rectangle. It reports "covered" when elementFromPoint hits something
// outside the element other than a label's control. "box" adds the window's scroll offsets to give
// page coordinates. "fill" sets value through the input or textarea prototype's setter, then
// dispatches input and change. For contenteditable it selects all content and inserts the text, or
// deletes it when the value is empty.
std::string call_expression(const std::string& op, const Json& args, const std::string& fn) {
  // The whole function source is copied into each expression, so the page defines it afresh per
  // call and its parse cache lasts one call. In the script, an "nth" step with n = -1 over three
  // elements picks index 2, and an out-of-range index leaves nothing. A "text" step keeps only the
  // deepest matches: with "buy", <div><p>Buy</p></div> yields the p, not the div. It skips head,
  // script, style and similar tags, and from an element it searches only below it. An XPath
  // starting with "/" gets a leading "." on an element root, so "//a" searches beneath that
  // element.
  std::string expression = helper_script();
  expression += "(";
  // Dumping a JSON string yields a quoted, escaped literal that JavaScript also reads as a string,
  // so any op text arrives intact.
  expression += Json(op).dump();
  expression += ", ";
  // Compact output with non-ASCII characters left unescaped. The replace handler substitutes
  // invalid UTF-8 in the arguments instead of throwing, so a malformed fill value still yields an
  // expression.
  expression += args.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Without fn the helper's third parameter is undefined, and "eval" then returns {value: null}. A
  // fn source that is not a function, such as "42", is returned as the value itself.
  if (!fn.empty()) {
    // Parentheses make the source parse as one expression. The newlines keep a trailing line
    // comment in fn, as in "el => el.id // id", from hiding the closing parenthesis.
    expression += ", (\n";
    expression += fn;
    expression += "\n)";
  }
  // Closes the call opened after the script, so evaluating the expression yields the helper's
  // promise.
  expression += ")";
  return expression;
}

}  // namespace quorix::browser::selectors
