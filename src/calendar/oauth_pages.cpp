/*
 * Builds the two HTML pages that end a sign-in in the browser. Both go through one template, which
 * carries its style sheet and the icon inline, so the browser needs no further request to draw
 * them. Only the success page adds a link and a script.
 */
#include "calendar/oauth_pages.hpp"

#include <span>

#include "calendar/pkce.hpp"
#include "core/embedded.hpp"

namespace nimbrel::calendar::oauth {
namespace {

constexpr std::string_view kStyle =
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#fdfbf7;color:#322e27;font:16px/1.5 system-ui,-apple-system,\"Segoe UI\",sans-serif}"
    "main{text-align:center;padding:40px}"
    ".mark{margin-bottom:24px}"
    "h1{font-size:20px;font-weight:600;margin:0 0 8px}"
    "h1 span{color:#4a9eff}"
    "p{margin:0;color:#6f685b}"
    "a{color:#4a9eff}";

// The arguments go into the markup unescaped, so pass only fixed text or finished HTML; `title`
// lands in both the tab title and the heading.
std::string page(std::string_view title, std::string_view message, std::string_view link, std::string_view script) {
  std::string html;
  html += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  html += "<title>nimbrel \u2014 ";
  html += title;
  html += "</title><style>";
  html += kStyle;
  html += "</style></head><body><main><img class=\"mark\" width=\"72\" height=\"72\" alt=\"Nimbrel\" src=\"";
  html += app_icon_data_uri();
  html += "\"><h1><span>nimbrel</span> \u00b7 ";
  html += title;
  html += "</h1><p>";
  html += message;
  html += "</p>";
  html += link;
  html += "</main>";
  html += script;
  html += "</body></html>\n";
  return html;
}

}  // namespace

const std::string& app_icon_data_uri() {
  static const std::string uri = [] {
    for (const EmbeddedFile& file : embedded::icons()) {
      if (file.path == "/128x128.png") return "data:image/png;base64," + base64(file.bytes);
    }
    // Without that icon the address holds no data, and the page falls back on the image's alt
    // text.
    return std::string("data:image/png;base64,");
  }();
  return uri;
}

std::string success_page() {
  // The template wraps the message in a paragraph, while the link brings its own. The link and the
  // script spell out kDoneUrl, so change them together with it.
  return page("Connected", "Calendar connected. Taking you back to Nimbrel\u2026",
              "<p><a href=\"nimbrel://oauth/done\">Open Nimbrel</a> if it doesn't come to the front on its own.</p>",
              "<script>setTimeout(function(){window.location.href=\"nimbrel://oauth/done\";},300);</script>");
}

std::string failure_page() {
  return page("Not connected",
              "Authorization didn't complete. You can close this tab and try again from Nimbrel's settings.", "", "");
}

}  // namespace nimbrel::calendar::oauth
