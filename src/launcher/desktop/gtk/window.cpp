// The GTK 3 / WebKitGTK 4.1 backend of the desktop window: the only code that
// talks to GTK.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "build_config.h"
#include "launcher/core/app.h"
#include "launcher/desktop/bindings.h"
#include "launcher/desktop/call_pool.h"
#include "launcher/desktop/close_guard.h"
#include "launcher/desktop/crash_reloads.h"
#include "launcher/desktop/folder_start.h"
#include "launcher/desktop/page_files.h"
#include "launcher/desktop/page_ready.h"
#include "launcher/desktop/toolkit.h"
#include "launcher/desktop/window_settings.h"
#include "launcher/desktop/window_signals.h"

namespace launcher::desktop {
namespace {

constexpr char kWindowGone[] = "Das Launcher-Fenster wurde geschlossen.";
constexpr char kTooManyCalls[] = "Zu viele gleichzeitige Aufrufe der Launcher-Seite, bitte später erneut versuchen.";

// Page calls are short, except one that waits for the folder dialog or for the
// App lock; a few workers serve a page that polls, and a queue absorbs bursts.
constexpr std::size_t kCallWorkers = 4;
constexpr std::size_t kQueuedCalls = 64;

// One notification at a time: the latest outcome replaces an earlier one.
constexpr char kEndNotificationID[] = "operation-ended";
// The application's action that brings the window to the front; a click on the
// notification triggers it, also when the notification server calls it over the bus.
constexpr char kPresentAction[] = "present";

// Runs `fn` on the main loop; callable from any thread.
void postToMain(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The part of the window that hooks and page calls reach from other threads.
// They post to the main loop and never touch GTK themselves; once the loop has
// ended (`closed`), posted work does nothing and waiting workers give up.
struct MainSide {
  std::atomic<bool> closed{false};
  // Main thread only.
  GApplication* app = nullptr;
  GtkWindow* window = nullptr;
  GtkWidget* alert = nullptr;
  // The limits last given to the window manager.
  int minWidth = 0, minHeight = 0;
};

// Asks the main loop to start something that answers later (a dialog), and waits
// for the answer. Empty when the window closed first.
template <class T>
std::optional<T> askMain(const std::shared_ptr<MainSide>& side, std::function<void(std::function<void(T)>)> start) {
  // Filled in on the main thread, taken by the waiting worker.
  struct Answer {
    base::Mutex mu;
    std::condition_variable_any cv;
    std::optional<T> value GUARDED_BY(mu);
  };
  auto answer = std::make_shared<Answer>();
  postToMain([side, answer, start = std::move(start)] {
    if (side->closed) return;
    start([answer](T value) {
      {
        base::MutexLock lock(answer->mu);
        answer->value = std::move(value);
      }
      answer->cv.notify_all();
    });
  });
  base::MutexLock lock(answer->mu);
  while (!answer->value) {
    if (side->closed) return std::nullopt;
    // The window can close while nobody answers; look again now and then.
    answer->cv.wait_for(answer->mu, std::chrono::milliseconds(100));
  }
  return std::move(answer->value);
}

// Opens the folder chooser over the window; `done` receives the chosen folder or
// "" when the user cancels. The dialog is modal but keeps a window group of its
// own: a modal grab in the window's group would swallow close requests for the
// window, which must still meet the close guard while the dialog is open.
void showFolderDialog(GtkWindow* parent, const std::optional<std::string>& start,
                      std::function<void(std::string)> done) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(kFolderDialogTitle, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Abbrechen",
                                  GTK_RESPONSE_CANCEL, "_Auswählen", GTK_RESPONSE_ACCEPT, nullptr);
  GtkWindowGroup* group = gtk_window_group_new();
  gtk_window_group_add_window(group, GTK_WINDOW(dialog));
  g_object_unref(group);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_file_chooser_set_show_hidden(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (start) gtk_file_chooser_set_current_folder(chooser, start->c_str());
  auto* pending = new std::function<void(std::string)>(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
        std::string chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            chosen = name;
            g_free(name);
          }
        }
        (*static_cast<std::function<void(std::string)>*>(p))(std::move(chosen));
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      pending, [](gpointer p, GClosure*) { delete static_cast<std::function<void(std::string)>*>(p); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
}

// The "Aktion läuft" alert: one at a time, modal over the window, one button.
void showBusyAlert(MainSide& side, const std::string& text) {
  if (side.alert) {
    gtk_window_present(GTK_WINDOW(side.alert));
    return;
  }
  GtkWidget* alert = gtk_message_dialog_new(
      side.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_INFO,
      GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(alert), kBusyAlertTitle);
  side.alert = alert;
  g_signal_connect(alert, "response",
                   G_CALLBACK(+[](GtkDialog* d, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }), nullptr);
  g_signal_connect(alert, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer p) { static_cast<MainSide*>(p)->alert = nullptr; }), &side);
  gtk_widget_show(alert);
}

// Keeps the window's smallest size, and its first size, within the work area of the
// monitor it is on (or opens on): with a large scale factor on a small screen the
// usual minimum would be taller than the screen and put the bottom of the page out
// of reach. Work areas are in the same scaled pixels as the window's sizes.
void fitToMonitor(MainSide& side, bool opening) {
  GtkWidget* widget = GTK_WIDGET(side.window);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* shown = gtk_widget_get_window(widget);
  GdkMonitor* monitor =
      shown ? gdk_display_get_monitor_at_window(display, shown) : gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, kInitialWidth, kInitialHeight};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  const int minWidth = std::clamp(area.width, 1, kMinWidth), minHeight = std::clamp(area.height, 1, kMinHeight);
  if (opening) {
    gtk_window_set_default_size(side.window, std::clamp(area.width, minWidth, kInitialWidth),
                                std::clamp(area.height, minHeight, kInitialHeight));
  }
  if (minWidth == side.minWidth && minHeight == side.minHeight) return;
  side.minWidth = minWidth;
  side.minHeight = minHeight;
  GdkGeometry limits{};
  limits.min_width = minWidth;
  limits.min_height = minHeight;
  gtk_window_set_geometry_hints(side.window, nullptr, &limits, GDK_HINT_MIN_SIZE);
}

// Draws the player back to an operation that ended while the window was not in
// front: a desktop notification and the window's urgency hint, which goes once the
// window is active again.
void signalEnd(MainSide& side, const EndNotice& notice) {
  if (gtk_window_is_active(side.window)) return;
  gtk_window_set_urgency_hint(side.window, TRUE);
  // Without a session bus there is nobody to hear it.
  if (side.app == nullptr || g_application_get_dbus_connection(side.app) == nullptr) return;
  GNotification* n = g_notification_new(notice.title.c_str());
  g_notification_set_body(n, notice.body.c_str());
  g_notification_set_default_action(n, (std::string("app.") + kPresentAction).c_str());
  g_application_send_notification(side.app, kEndNotificationID, n);
  g_object_unref(n);
}

WebKitContextMenuAction stockAction(EditAction action) {
  switch (action) {
    case EditAction::Cut:
      return WEBKIT_CONTEXT_MENU_ACTION_CUT;
    case EditAction::Copy:
      return WEBKIT_CONTEXT_MENU_ACTION_COPY;
    case EditAction::Paste:
      return WEBKIT_CONTEXT_MENU_ACTION_PASTE;
  }
  return WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
}

// WebKit's own menu speaks English and offers navigation and links that mean
// nothing in the launcher; the page gets the few editing entries that fit, in German.
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  const guint context = webkit_hit_test_result_get_context(hit);
  const auto entries = pageMenu((context & WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION) != 0,
                                (context & WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE) != 0);
  if (entries.empty()) return TRUE;  // no menu at all
  webkit_context_menu_remove_all(menu);
  for (const auto& e : entries) {
    webkit_context_menu_append(
        menu, webkit_context_menu_item_new_from_stock_action_with_label(stockAction(e.action), e.label.c_str()));
  }
  return FALSE;
}

// Whether the page's message is too large to be taken. Turning a huge message
// into text would hold up the main loop and take several times its size in
// memory before it is refused, so it is sized where it lies, without running
// script: like kCallSizeFunction, the count is a lower bound of its JSON text's
// length in bytes, and the walk ends once that passes the limit.
bool callTooLarge(JSCValue* message) {
  const double limit = static_cast<double>(kMaxCallBytes);
  auto lengthOf = [](JSCValue* v) {
    JSCValue* length = jsc_value_object_get_property(v, "length");
    const double n = jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    g_object_unref(length);
    return n;
  };
  double size = 0;
  std::vector<JSCValue*> pending = {JSC_VALUE(g_object_ref(message))};
  while (!pending.empty() && size + static_cast<double>(pending.size()) <= limit) {
    JSCValue* v = pending.back();
    pending.pop_back();
    size += 1;
    if (jsc_value_is_string(v) || (jsc_value_is_object(v) && jsc_value_object_is_instance_of(v, "String"))) {
      size += lengthOf(v) + 1;
    } else if (jsc_value_is_array(v) || jsc_value_is_typed_array(v)) {
      size += 1;
      const double n = lengthOf(v);
      for (guint i = 0; i < n && size + static_cast<double>(pending.size()) <= limit; ++i) {
        pending.push_back(jsc_value_object_get_property_at_index(v, i));
      }
    } else if (jsc_value_is_object(v)) {
      size += 1;
      gchar** keys = jsc_value_object_enumerate_properties(v);
      for (gchar** key = keys; key && *key && size + static_cast<double>(pending.size()) <= limit; ++key) {
        JSCValue* member = jsc_value_object_get_property(v, *key);
        if (jsc_value_is_undefined(member)) {
          g_object_unref(member);
          continue;
        }
        size += static_cast<double>(g_utf8_strlen(*key, -1)) + 3;
        pending.push_back(member);
      }
      g_strfreev(keys);
    }
    g_object_unref(v);
  }
  for (JSCValue* v : pending) g_object_unref(v);
  return size + static_cast<double>(pending.size()) > limit;
}

GdkPixbuf* applicationIcon() {
  const std::string_view png = applicationIconPNG();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GdkPixbuf* icon = nullptr;
  if (loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (icon) g_object_ref(icon);
  }
  if (loader) g_object_unref(loader);
  return icon;
}

// Answers requests for orvn://app/<path> from the page compiled into the program.
void servePage(WebKitURISchemeRequest* request, gpointer) {
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = nullptr;
  const std::string root = std::string(kPageOrigin) + "/";
  if (std::strncmp(webkit_uri_scheme_request_get_uri(request), root.c_str(), root.size()) == 0) {
    file = findPageFile(path ? path : "");
  }
  if (!file) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Nicht Teil der Launcher-Seite: %s",
                              webkit_uri_scheme_request_get_uri(request));
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The data lives in the program image; the stream need not own it.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->data.data(), file->data.size(), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, file->data.size());
  const std::string type(mediaType(file->path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The launcher window: one GtkApplication, one window, one web view.
//
// Threads: everything here runs on the main thread, except the page calls and
// the page-ready sequence, which run on the workers of `calls_` and reach the
// main loop only through `side_`. The close guard reads the App's state on the
// main thread; that never stalls the loop, as the App holds its lock for decisions only.
class Window {
 public:
  explicit Window(App& app) : app_(app), side_(std::make_shared<MainSide>()) {}

  // Stores the window's context, the quit request and the folder picker in the App.
  void installHooks();
  // Withdraws the hooks and waits for every page call; the main loop has ended.
  void shutDown();

  void open(GtkApplication* gapp);
  void present();

 private:
  WebKitWebView* makeWebView();

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onCall(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer);
  static void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self);
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  App& app_;
  std::shared_ptr<MainSide> side_;
  base::CancelFunc cancelContext_;
  WebKitWebView* view_ = nullptr;
  CrashReloads crashReloads_;
  const bool automation_ = [] {
    const char* v = std::getenv(kAutomationVariable);
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  // Declared last: closed before anything the calls use goes away.
  CallPool calls_{kCallWorkers, kQueuedCalls};
};

void Window::installHooks() {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancelContext_ = cancel;
  app_.setRootContext(ctx);
  auto quit = [side = side_] {
    // Through the window's own close, so the request meets the same guard as the user's.
    postToMain([side] {
      if (!side->closed && side->window) gtk_window_close(side->window);
    });
  };
  auto chooseDirectory = [side = side_](const std::string& current) -> base::Result<std::string> {
    const auto start = pickerStartFolder(current);
    auto chosen = askMain<std::string>(side, [side, start](std::function<void(std::string)> done) {
      showFolderDialog(side->window, start, std::move(done));
    });
    if (!chosen) return std::unexpected(base::Error(kWindowGone));
    return *chosen;
  };
  auto operationEnded = [side = side_](OperationKind kind, const State& after) {
    auto notice = endNotice(kind, after);
    if (!notice) return;
    postToMain([side, notice = std::move(*notice)] {
      if (!side->closed && side->window) signalEnd(*side, notice);
    });
  };
  app_.setWindowHooks(quit, chooseDirectory, operationEnded);
}

void Window::shutDown() {
  side_->closed = true;
  if (cancelContext_) cancelContext_();
  calls_.close();
  // Replies posted by the last calls release what they hold; they no longer answer.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  app_.setWindowHooks(nullptr, nullptr);
}

WebKitWebView* Window::makeWebView() {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, kPageScheme, servePage, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  // Module scripts are fetched in CORS mode; the page's own origin must allow that.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  if (automation_) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge = bridgeScript();
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandlerName, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandlerName).c_str(),
                   G_CALLBACK(onCall), this);

  WebKitSettings* settings = webkit_settings_new();
  // Accelerated compositing fails or flickers on many drivers and under remote
  // displays; the page is light enough to draw in software.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  // With automation, the view must be created as controlled: it cannot be switched later.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);

  const GdkRGBA background = {kBackgroundRGBA[0] / 255.0, kBackgroundRGBA[1] / 255.0, kBackgroundRGBA[2] / 255.0,
                              kBackgroundRGBA[3] / 255.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  return view;
}

void Window::open(GtkApplication* gapp) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GtkWidget* window = gtk_application_window_new(gapp);
  GtkWindow* w = GTK_WINDOW(window);
  side_->window = w;
  side_->app = G_APPLICATION(gapp);
  gtk_window_set_title(w, kWindowTitle);
  fitToMonitor(*side_, true);
  // Moved onto another monitor, whose work area may be smaller or larger.
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     fitToMonitor(*static_cast<MainSide*>(p), false);
                     return FALSE;
                   }),
                   side_.get());
  GSimpleAction* presentAction = g_simple_action_new(kPresentAction, nullptr);
  g_signal_connect(presentAction, "activate",
                   G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) { static_cast<Window*>(self)->present(); }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(presentAction));
  g_object_unref(presentAction);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer) {
                     if (gtk_window_is_active(GTK_WINDOW(o))) gtk_window_set_urgency_hint(GTK_WINDOW(o), FALSE);
                   }),
                   nullptr);
  if (GdkPixbuf* icon = applicationIcon()) {
    gtk_window_set_icon(w, icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #101417; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer p) { static_cast<MainSide*>(p)->window = nullptr; }),
                   side_.get());

  view_ = makeWebView();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view_, kPageStartURL);
}

void Window::present() {
  if (!side_->window) return;
  gtk_window_deiconify(side_->window);
  gtk_window_present(side_->window);
}

gboolean Window::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  auto refusal = closeRefusal(w->app_.GetState());
  if (!refusal) return FALSE;
  std::fprintf(stderr, "%s: %s\n", kBusyAlertTitle, refusal->c_str());
  showBusyAlert(*w->side_, *refusal);
  return TRUE;
}

gboolean Window::onCall(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (callTooLarge(value)) {
    webkit_script_message_reply_return_error_message(reply, kCallTooLarge);
    return TRUE;
  }
  std::string request;
  if (gchar* json = jsc_value_to_json(value, 0)) {
    request = json;
    g_free(json);
  }
  webkit_script_message_reply_ref(reply);
  auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  const bool taken = w->calls_.trySubmit([app = &w->app_, side = w->side_, request = std::move(request), reply, js] {
    CallOutcome outcome = callBound(*app, request);
    postToMain([side, reply, js, outcome = std::move(outcome)] {
      if (!side->closed) {
        if (!outcome.ok) {
          webkit_script_message_reply_return_error_message(reply, outcome.error.c_str());
        } else {
          JSCValue* result = jsc_value_new_string(js, outcome.json.c_str());
          webkit_script_message_reply_return_value(reply, result);
          g_object_unref(result);
        }
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  if (!taken) {
    webkit_script_message_reply_return_error_message(reply, kTooManyCalls);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  return TRUE;
}

void Window::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* w = static_cast<Window*>(self);
  w->crashReloads_.loaded();
  if (!w->calls_.trySubmit([app = &w->app_] { runPageReady(*app); })) {
    // Only a page that floods the window gets here; its own calls go on.
    std::fprintf(stderr, "Die Launcher-Seite ist ausgelastet; die Update-Prüfung beim Laden entfällt.\n");
  }
}

gboolean Window::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  std::fprintf(stderr, "Launcher-Seite %s konnte nicht geladen werden: %s\n", uri, error ? error->message : "");
  return FALSE;  // WebKit's own error page says the same in the window
}

gboolean Window::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string origin = std::string(kPageOrigin) + "/";
      if (uri != nullptr && std::strncmp(uri, origin.c_str(), origin.size()) == 0) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

void Window::onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self) {
  // The page keeps no state of its own, so a fresh load shows the launcher again;
  // a page that keeps crashing is not reloaded for ever.
  if (!static_cast<Window*>(self)->crashReloads_.reloadAfterCrash()) {
    std::fprintf(stderr, "Die Launcher-Seite ist wiederholt abgestürzt.\n");
    return;
  }
  std::fprintf(stderr, "Die Launcher-Seite ist abgestürzt und wird neu geladen.\n");
  webkit_web_view_load_uri(view, kPageStartURL);
}

void Window::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProgramName);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) { return static_cast<Window*>(p)->view_; }),
                   self);
}

}  // namespace

base::Error openDisplay() {
  g_set_prgname(kProgramName);
  if (!gtk_init_check(nullptr, nullptr)) return base::Error(kNoDisplay);
  // The window's class (X11) names the desktop entry, as the application id does on Wayland;
  // docks and task bars match the window to the entry's icon and name through it.
  gdk_set_program_class(build::kInstanceID);
  return {};
}

base::Error runWindow(const std::function<std::unique_ptr<App>()>& makeApp) {
  // The lock is a name on the session bus, which only takes names of that form.
  if (!g_application_id_is_valid(build::kInstanceID)) {
    return base::Error(std::string("Einzelinstanz-Kennung ist kein gültiger Anwendungsname: ") + build::kInstanceID);
  }
  GtkApplication* gapp = gtk_application_new(build::kInstanceID, static_cast<GApplicationFlags>(0));
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gapp), nullptr, &error)) {
    // Without a session bus there is no single-instance lock; a window without one
    // serves the player better than none.
    std::fprintf(stderr, "Hinweis: Einzelinstanz-Sperre nicht verfügbar (%s); der Launcher startet trotzdem.\n",
                 error ? error->message : "");
    g_clear_error(&error);
    g_application_set_flags(G_APPLICATION(gapp), G_APPLICATION_NON_UNIQUE);
    if (!g_application_register(G_APPLICATION(gapp), nullptr, &error)) {
      base::Error err(std::string("Fenster starten: ") + (error ? error->message : "unbekannter Fehler"));
      g_clear_error(&error);
      g_object_unref(gapp);
      return err;
    }
  }
  if (g_application_get_is_remote(G_APPLICATION(gapp))) {
    // Run only activates the running launcher, which presents its window; this one is done.
    g_application_run(G_APPLICATION(gapp), 0, nullptr);
    g_object_unref(gapp);
    return {};
  }

  std::unique_ptr<App> app = makeApp();
  int status = 0;
  {
    Window window(*app);
    window.installHooks();
    bool opened = false;
    auto onActivate = [&] {
      if (!opened) {
        opened = true;
        window.open(gapp);
      } else {
        window.present();
      }
    };
    using Activate = decltype(onActivate);
    g_signal_connect(gapp, "activate", G_CALLBACK(+[](GApplication*, gpointer p) { (*static_cast<Activate*>(p))(); }),
                     &onActivate);
    status = g_application_run(G_APPLICATION(gapp), 0, nullptr);
    window.shutDown();
  }
  g_object_unref(gapp);
  if (status != 0) return base::Error("Das Launcher-Fenster wurde mit Status " + std::to_string(status) + " beendet");
  return {};
}

}  // namespace launcher::desktop
