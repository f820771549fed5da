/*
 * Imitates the browser side of the service: HTML login and tool pages, a session cookie, and the
 * JSON endpoints that the pages' inline script fetches. Impl::handle first returns any response
 * set for the exact path. Otherwise it routes by path. The login path renders a form or handles a
 * POST that sets the session cookie. The two tool pages render HTML whose script is wired to the
 * API paths. Paths under /v3/api/ need the session cookie or set_logged_in. Switches for captcha,
 * captcha on submit, forced login and login redirect are set under the mutex and copied out once
 * per request.
 */
#include "quorix/testing/seller_sprite_web_stub.h"

#include <cctype>
#include <map>
#include <mutex>

#include "quorix/core/json.h"

namespace quorix::testing {

namespace {

// The one session value issued at sign-in and looked for afterwards in the Cookie header.
constexpr std::string_view kSessionValue = "web-session-7d1f";

// Escapes the five characters that matter in HTML text and in double- or single-quoted attributes;
// login_page uses it for the callback placed in the form's action.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

HttpResponse html(std::string body) {
  HttpResponse r;
  r.body = std::move(body);
  r.content_type = "text/html; charset=utf-8";
  return r;
}

HttpResponse json(int status, const Json& body) {
  HttpResponse r;
  r.status = status;
  r.body = core::json::dump(body);
  r.content_type = "application/json; charset=utf-8";
  return r;
}

// Decodes one application/x-www-form-urlencoded value.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // In form encoding '+' stands for a space, and %XX becomes the byte with that hex value; for
    // example %40 becomes '@'.
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // The escape is decoded only when both following characters are hex digits; otherwise the
      // '%' is copied as is. The i += 2 skips the two digits already used.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> form_fields(std::string_view body) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  // The <= lets an empty body or a trailing '&' yield one empty pair, which has no '=' and is
  // skipped.
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(start, end - start);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      fields[form_decode(pair.substr(0, eq))] = form_decode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return fields;
}

// Sizes and positions the dropdowns, trend icon, tabs and drawer so that they are visible and
// clickable once rendered.
const char* kStyle = R"CSS(<style>
body { font-family: sans-serif; margin: 0; padding: 16px; }
.el-input { display: inline-block; min-width: 120px; border: 1px solid #ccc; padding: 4px; cursor: pointer; }
.el-select-dropdown { position: absolute; background: #fff; border: 1px solid #999; z-index: 10; }
.el-select-dropdown__item { padding: 4px 12px; cursor: pointer; }
.icon-historical-trend { display: inline-block; width: 18px; height: 18px; background: #36c; cursor: pointer; }
#search-anlysis-drawer-echarts-trends { position: fixed; top: 0; right: 0; width: 520px; height: 100%; background: #fff; border-left: 2px solid #333; z-index: 20; padding: 12px; }
.el-tabs__item { display: inline-block; padding: 4px 8px; cursor: pointer; border: 1px solid #ddd; }
.close-btn { display: inline-block; padding: 2px 8px; cursor: pointer; border: 1px solid #333; }
</style>)CSS";

// The form posts back to the login path carrying the callback. `failed` adds the error line.
// `captcha` adds a captcha_code field, whose value handle does not read.
std::string login_page(const std::string& callback, bool captcha, bool failed) {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>登录 - 卖家精灵</title>";
  page += kStyle;
  page += "</head><body><h1>卖家精灵 登录</h1>";
  if (failed) page += "<p class=\"error\">账号或密码错误</p>";
  page += "<form method=\"post\" action=\"/w/user/login?callback=" + html_escape(callback) + "\">";
  // A read-only decoy that a careless form filler would type into.
  page += "<input placeholder=\"账号类型\" value=\"个人账号\" readonly><br>";
  // Only the username and password inputs have names, so only they are posted.
  page += "<input type=\"text\" name=\"username\" placeholder=\"请输入手机号/邮箱\"><br>";
  page += "<input type=\"password\" name=\"password\" placeholder=\"请输入密码\"><br>";
  if (captcha) page += "<input name=\"captcha_code\" placeholder=\"验证码\"><br>";
  page += "<button type=\"submit\">登 录</button></form></body></html>";
  return page;
}

// Reads the constants TREND, MAIN, FREQUENCY and EXTRA that tool_page writes in a script block
// just before it. Clicking #go does three things: it GETs each EXTRA path and MAIN with site,
// period and q in the query, renders MAIN's data.items into the table, and fetches FREQUENCY when
// that is non-empty. Each row's icon opens the drawer and GETs TREND/open; each tab GETs
// TREND/<data-key> for the open keyword. Every fetch failure is swallowed.
const char* kToolScript = R"JS(<script>
const state = { words: '1' };
function enc(v) { return encodeURIComponent(v); }
function toggle(id) {
  const dd = document.getElementById(id);
  for (const other of document.querySelectorAll('.el-select-dropdown')) if (other !== dd) other.style.display = 'none';
  dd.style.display = dd.style.display === 'none' ? 'block' : 'none';
}
document.querySelector('#site-select .el-input').addEventListener('click', () => toggle('site-dd'));
document.querySelector('#period-select .el-input').addEventListener('click', () => toggle('period-dd'));
for (const [dd, input] of [['site-dd', 'site'], ['period-dd', 'period']]) {
  for (const item of document.querySelectorAll('#' + dd + ' .el-select-dropdown__item')) {
    item.addEventListener('click', () => {
      document.getElementById(input).value = item.textContent.trim();
      document.getElementById(dd).style.display = 'none';
    });
  }
}
function params() {
  return 'site=' + enc(document.getElementById('site').value) + '&period=' +
    enc(document.getElementById('period').value) + '&q=' + enc(document.getElementById('q').value);
}
function label(item) { return item.keyword || item.keywords || item.kw || ''; }
function render(items) {
  const body = document.querySelector('#result tbody');
  body.innerHTML = '';
  items.forEach((item, i) => {
    const tr = document.createElement('tr');
    const cell = document.createElement('td');
    for (const text of [String(i + 1), 'AC', label(item)]) {
      const div = document.createElement('div');
      div.textContent = text;
      cell.appendChild(div);
    }
    const iconCell = document.createElement('td');
    const icon = document.createElement('i');
    icon.className = 'icon-historical-trend';
    icon.addEventListener('click', () => openDrawer(label(item)));
    iconCell.appendChild(icon);
    tr.appendChild(cell);
    tr.appendChild(iconCell);
    body.appendChild(tr);
  });
}
let drawerKeyword = '';
function openDrawer(keyword) {
  drawerKeyword = keyword;
  document.getElementById('drawer-title').textContent = keyword;
  document.getElementById('search-anlysis-drawer-echarts-trends').style.display = 'block';
  fetch(TREND + '/open?keyword=' + enc(keyword)).then(r => r.text()).catch(() => {});
}
for (const tab of document.querySelectorAll('.el-tabs__item')) {
  tab.addEventListener('click', () => {
    document.getElementById('chart').textContent = tab.textContent;
    fetch(TREND + '/' + tab.dataset.key + '?keyword=' + enc(drawerKeyword)).then(r => r.text()).catch(() => {});
  });
}
document.querySelector('#search-anlysis-drawer-echarts-trends .close-btn').addEventListener('click', () => {
  document.getElementById('search-anlysis-drawer-echarts-trends').style.display = 'none';
});
function fetchFrequency() {
  if (!FREQUENCY) return;
  fetch(FREQUENCY + '?' + params() + '&words=' + enc(state.words)).then(r => r.text()).catch(() => {});
}
for (const radio of document.querySelectorAll('label.el-radio')) {
  radio.addEventListener('click', () => {
    const value = radio.querySelector('input').value;
    if (value !== 'custom') { state.words = value; fetchFrequency(); }
  });
}
const custom = document.querySelector('.el-input-number input');
if (custom) custom.addEventListener('change', () => { state.words = custom.value; fetchFrequency(); });
document.getElementById('go').addEventListener('click', () => {
  for (const extra of EXTRA) fetch(extra + '?' + params()).then(r => r.text()).catch(() => {});
  fetch(MAIN + '?' + params()).then(r => r.json()).then(answer => {
    render(answer && answer.data && Array.isArray(answer.data.items) ? answer.data.items : []);
  }).catch(() => {});
  fetchFrequency();
});
</script>)JS";

// `reverse` picks the reversing title, placeholder and endpoints and leaves out the word-count
// radios. `logged_in` changes only the header text, and `captcha` adds a notice div.
std::string tool_page(bool reverse, bool logged_in, bool captcha) {
  std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
  page += reverse ? "关键词反查" : "关键词挖掘";
  page += " - 卖家精灵</title>";
  page += kStyle;
  page += "</head><body><div class=\"header\">";
  page += logged_in ? "<span class=\"user\">web-user 会员</span>"
                    : "<span class=\"user\">未登录</span> <a href=\"/w/user/login\">登录</a>";
  page += "</div>";
  if (captcha) page += "<div class=\"captcha\">请完成安全验证</div>";
  page += R"HTML(<div class="el-input-group"><div class="el-input-group__prepend">
<div class="el-select" id="site-select"><div class="el-input"><input id="site" readonly value="日本站"></div></div>
<div class="el-select date-select" id="period-select"><div class="el-input"><input id="period" readonly value="最近7天"></div></div>
</div>)HTML";
  page += reverse ? "<input id=\"q\" placeholder=\"请输入ASIN或产品链接\">"
                  : "<input id=\"q\" placeholder=\"请输入关键词\">";
  page += R"HTML(</div>
<button id="go" type="button"><span>立即查询</span></button>
<div class="el-select-dropdown" id="site-dd" style="display:none"><ul>
<li class="el-select-dropdown__item">日本站</li><li class="el-select-dropdown__item">美国站</li>
<li class="el-select-dropdown__item">英国站</li><li class="el-select-dropdown__item">阿联酋</li></ul></div>
<div class="el-select-dropdown" id="period-dd" style="display:none"><ul>
<li class="el-select-dropdown__item">最近7天</li><li class="el-select-dropdown__item">最近30天</li></ul></div>
)HTML";
  if (!reverse) {
    page += R"HTML(<div id="hf">
<label class="el-radio"><input type="radio" name="words" value="1">一个词</label>
<label class="el-radio"><input type="radio" name="words" value="2">两个词</label>
<label class="el-radio"><input type="radio" name="words" value="custom">自定义</label>
<div class="el-input-number"><input></div></div>
)HTML";
  }
  page += R"HTML(<table id="result"><tbody></tbody></table>
<div id="search-anlysis-drawer-echarts-trends" style="display:none">
<span class="close-btn">关闭</span> <b id="drawer-title"></b>
<div class="el-tabs__nav"><div class="el-tabs__item" data-key="search">搜索趋势</div><div class="el-tabs__item" data-key="google">Google Trends</div><div class="el-tabs__item" data-key="aba">ABA集中度</div><div class="el-tabs__item" data-key="ppc">PPC竞价</div><div class="el-tabs__item" data-key="market">市场分析</div></div>
<div id="chart"></div></div>
<script>)HTML";
  // These constants must precede kToolScript, which reads them at top level. A reverse page has an
  // empty FREQUENCY, so fetchFrequency does nothing there.
  page += "const TREND = '" + std::string(SellerSpriteWebStub::TREND_API) + "';\n";
  if (reverse) {
    page += "const MAIN = '" + std::string(SellerSpriteWebStub::REVERSING_API) + "';\n";
    page += "const FREQUENCY = '';\n";
    page += "const EXTRA = ['" + std::string(SellerSpriteWebStub::REVERSE_MONTHLY_API) + "', '" +
            std::string(SellerSpriteWebStub::REVERSE_STATS_API) + "', '" +
            std::string(SellerSpriteWebStub::REVERSE_FREQUENCY_API) + "'];\n";
  } else {
    page += "const MAIN = '" + std::string(SellerSpriteWebStub::KEYWORD_MINING_API) + "';\n";
    page += "const FREQUENCY = '" + std::string(SellerSpriteWebStub::FREQUENCY_API) + "';\n";
    page += "const EXTRA = [];\n";
  }
  page += "</script>";
  page += kToolScript;
  page += "</body></html>";
  return page;
}

}  // namespace

struct SellerSpriteWebStub::Impl {
  mutable std::mutex mu;
  bool captcha = false;
  bool captcha_on_submit = false;
  bool always_logged_in = false;
  // When non-empty, turns a GET of the login path into a 302 to this address.
  std::string login_redirect;
  // Responses keyed by exact path; a hit is returned unchanged before any route or login check.
  std::map<std::string, HttpResponse> answers;
  std::unique_ptr<HttpStubServer> server;

  bool logged_in(const HttpRequest& request) const {
    {
      std::lock_guard<std::mutex> lock(mu);
      // The lock is released before the cookie check, which reads no shared state.
      if (always_logged_in) return true;
    }
    const std::string cookie = request.header("Cookie");
    // The Cookie header must contain the name=value pair exactly as issued; the same name with
    // another value does not count.
    return cookie.find(std::string(SESSION_COOKIE) + "=" + std::string(kSessionValue)) !=
           std::string::npos;
  }

  HttpResponse handle(const HttpRequest& request) {
    bool captcha_on = false;
    bool submit_captcha = false;
    std::string redirect;
    {
      std::lock_guard<std::mutex> lock(mu);
      captcha_on = captcha;
      submit_captcha = captcha_on_submit;
      redirect = login_redirect;
      // A set answer is returned at once, even for the login path and for a request without a
      // session.
      if (auto it = answers.find(request.path); it != answers.end()) return it->second;
    }
    const std::string& path = request.path;
    // The other login path always renders a plain form targeting the keyword miner page, whatever
    // switches are set.
    if (path == OTHER_LOGIN_PATH)
      return html(login_page(std::string(KEYWORD_MINER_PAGE), false, false));
    if (path == LOGIN_PATH) {
      std::string callback = request.query_param("callback");
      // The callback must be a local absolute path. An empty callback, one not starting with '/',
      // or one starting with '//' (which would name another host) falls back to the keyword miner
      // page.
      if (callback.empty() || callback[0] != '/' || callback.rfind("//", 0) == 0) {
        callback = std::string(KEYWORD_MINER_PAGE);
      }
      if (request.method == "POST") {
        auto fields = form_fields(request.body);
        // captcha_on_submit answers every POST with a form asking for the captcha, even with
        // correct credentials, and shows no failure line.
        if (submit_captcha) return html(login_page(callback, true, false));
        // With captcha on, sign-in is refused even for the right username and password, and the
        // form comes back with the failure line and the captcha field.
        if (!captcha_on && fields["username"] == USERNAME && fields["password"] == PASSWORD) {
          HttpResponse r = html("");
          // Success is a 302 to the callback that sets the session cookie for 86400 s.
          r.status = 302;
          r.headers.emplace_back("Location", callback);
          r.headers.emplace_back("Set-Cookie", std::string(SESSION_COOKIE) + "=" +
                                                   std::string(kSessionValue) +
                                                   "; Path=/; Max-Age=86400; HttpOnly");
          return r;
        }
        return html(login_page(callback, captcha_on, true));
      }
      // The redirect applies only to requests other than POST, so form submissions are still
      // handled.
      if (!redirect.empty()) {
        HttpResponse r = html("");
        r.status = 302;
        r.headers.emplace_back("Location", redirect);
        return r;
      }
      return html(login_page(callback, captcha_on, false));
    }
    if (path == KEYWORD_MINER_PAGE || path == KEYWORD_REVERSE_PAGE) {
      return html(tool_page(path == KEYWORD_REVERSE_PAGE, logged_in(request), captcha_on));
    }
    if (path.rfind("/v3/api/", 0) == 0) {
      // An unknown path under /v3/api/ answers 401 without a session, but falls through to the 404
      // page with one.
      if (!logged_in(request)) return json(401, Json{{"code", "NOT_LOGIN"}, {"message", "未登录"}});
      if (path == KEYWORD_MINING_API) return json(200, keyword_mining_answer());
      if (path == FREQUENCY_API) return json(200, frequency_answer());
      if (path == REVERSING_API) return json(200, reversing_answer());
      if (path == REVERSE_FREQUENCY_API) return json(200, reverse_frequency_answer());
      if (path == REVERSE_MONTHLY_API) return json(200, reverse_monthly_answer());
      if (path == REVERSE_STATS_API) return json(200, reverse_stats_answer());
      const std::string trend_prefix = std::string(TREND_API) + "/";
      // Trend paths are TREND_API, a slash and a key. "google" answers 500 JSON, "aba" answers an
      // HTML body with the default status, and any other key, such as "open" or "search", echoes
      // the key and the keyword query parameter.
      if (path.rfind(trend_prefix, 0) == 0) {
        const std::string key = path.substr(trend_prefix.size());
        if (key == "google") return json(500, Json{{"code", "ERROR"}, {"message", "trend failed"}});
        if (key == "aba") return html("<html><body>not json</body></html>");
        return json(200,
                    Json{{"code", "OK"},
                         {"data", {{"tab", key}, {"keyword", request.query_param("keyword")}}}});
      }
    }
    // Unknown pages, and unknown API paths reached with a session, get a 404 HTML page.
    HttpResponse missing = html("<html><body>not found</body></html>");
    missing.status = 404;
    return missing;
  }
};

SellerSpriteWebStub::SellerSpriteWebStub() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // The handler captures the Impl pointer, whose heap address stays fixed for the stub's lifetime.
  impl_->server = std::make_unique<HttpStubServer>(
      [impl](const HttpRequest& request) { return impl->handle(request); });
}

// The server is released explicitly while the settings and answers its handler reads still exist.
SellerSpriteWebStub::~SellerSpriteWebStub() { impl_->server.reset(); }

std::string SellerSpriteWebStub::base_url() const { return impl_->server->base_url(); }

void SellerSpriteWebStub::set_captcha(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->captcha = on;
}

void SellerSpriteWebStub::set_captcha_on_submit(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->captcha_on_submit = on;
}

void SellerSpriteWebStub::set_logged_in(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->always_logged_in = on;
}

void SellerSpriteWebStub::set_login_redirect(std::string url) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->login_redirect = std::move(url);
}

void SellerSpriteWebStub::set_answer(std::string path, HttpResponse response) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->answers[std::move(path)] = std::move(response);
}

std::vector<HttpRequest> SellerSpriteWebStub::requests() const { return impl_->server->requests(); }

std::vector<HttpRequest> SellerSpriteWebStub::requests_to(std::string_view path) const {
  std::vector<HttpRequest> out;
  // requests() returns a copy, so moving its elements out does not alter the server's record.
  for (auto& request : impl_->server->requests()) {
    if (request.path == path) out.push_back(std::move(request));
  }
  return out;
}

Json SellerSpriteWebStub::keyword_mining_answer() {
  // The second row has neither "keyword" nor "keywords": its trend keyword comes from the
  // table row.
  return Json::parse(R"({"code": "OK", "data": {"total": 2, "items": [
    {"keyword": "wireless earbuds", "searches": 120000, "products": 3400},
    {"kw": "yoga mat", "searches": 56000, "products": 2100}]}})");
}

// Each answer function parses a fixed literal, so every call returns a fresh value that the caller
// may change.
Json SellerSpriteWebStub::frequency_answer() {
  return Json::parse(R"({"code": "OK", "data": [
    {"keyword": "wireless", "frequency": 12}, {"keyword": "earbuds", "frequency": 9}]})");
}

Json SellerSpriteWebStub::reversing_answer() {
  return Json::parse(R"({"code": "OK", "data": {"asin": "B0TESTASIN", "items": [
    {"keyword": "desk lamp", "searches": 88000}]}})");
}

Json SellerSpriteWebStub::reverse_frequency_answer() {
  return Json::parse(R"({"code": "OK", "data": [{"keyword": "lamp", "frequency": 7}]})");
}

Json SellerSpriteWebStub::reverse_monthly_answer() {
  return Json::parse(
      R"({"code": "OK", "data": {"monthlyDto": {"2026-11": 5400}, "variations": []}})");
}

Json SellerSpriteWebStub::reverse_stats_answer() {
  return Json::parse(
      R"({"code": "OK", "data": {"statDto": {"keywords": 120}, "asin": "B0TESTASIN"}})");
}

}  // namespace quorix::testing
