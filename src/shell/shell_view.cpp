// The web view: its storage, the app's scheme serving the page's files, and which pages may load.
#include <cstdlib>

#include "shell/acl.hpp"
#include "shell/shell_impl.hpp"

namespace nimbrel::shell {

namespace fs = std::filesystem;
using nlohmann::json;

WebKitWebView* Shell::Impl::create_view() {
  // The page's storage (local storage among it) persists in the application data folder.
  std::string data_dir = (config.app_dir / "webview").string();
  std::string cache_dir = (config.app_dir / "webview" / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer p) { static_cast<Impl*>(p)->serve(request); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::nimbrel",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer p) -> gboolean {
                     static_cast<Impl*>(p)->on_message(value, reply);
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "nimbrel", nullptr);
  if (!config.page_probe.empty()) {
    WebKitUserScript* probe = webkit_user_script_new(
        config.page_probe.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
  }

  auto* v = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(v);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("NIMBREL_DEVTOOLS") != nullptr);
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, shell_logger()->should_log(spdlog::level::debug));

  g_signal_connect(v, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                  gpointer p) -> gboolean {
                     return static_cast<Impl*>(p)->decide_policy(d, t);
                   }),
                   this);
  g_signal_connect(v, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* wv, WebKitWebProcessTerminationReason reason, gpointer) {
                     shell_logger()->warn("page process ended ({}); reloading", static_cast<int>(reason));
                     webkit_web_view_reload(wv);
                   }),
                   nullptr);
  return v;
}

void Shell::Impl::serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = assets.serve(path ? path : "/");
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "/");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* body = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer s) { delete static_cast<std::string*>(s); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Only the app's own pages load in the window; links elsewhere go to the opener.
gboolean Shell::Impl::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool own = uri.starts_with(std::string(kPageOrigin) + "/") || uri == kPageOrigin ||
             uri == "about:blank" || uri == "about:srcdoc";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (!own && acl::opener_allows(uri) && webkit_navigation_action_is_user_gesture(action)) {
    if (auto r = open_url(uri); !r) shell_logger()->warn("could not open {}: {}", uri, r.error().message());
  } else if (!own) {
    shell_logger()->warn("navigation to {} refused", uri);
  }
  return TRUE;
}

bool Shell::Impl::page_is_own() const {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
}

}  // namespace nimbrel::shell
