// A desktop notification service on the session bus that shows nothing and keeps
// what it was asked to show, for tests of programs that notify the user. It owns
// the freedesktop.org name, the one GLib's notifications use on a plain desktop
// session (neither in a sandbox nor beside a server of GTK's own name).
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_state.h"

namespace testing_support {

// Answers notification calls on a thread of its own, which runs a GLib loop on a private main
// context. Notify calls arriving there are added to notices_ under mu_, and the test's thread
// reads copies of them through received() and waitFor().
class NotificationRecorder {
 public:
  // One Notify call as it arrived.
  struct Notice {
    std::uint32_t id = 0;
    std::string app, title, body;
    // The keys of the actions offered; "default" stands for a click on the notice itself.
    std::vector<std::string> actions;
  };

  // Serves on the bus that DBUS_SESSION_BUS_ADDRESS names now, until destroyed.
  NotificationRecorder() {
    // The address is read once, here. A bus set up later is not used.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) {
      ADD_FAILURE() << "no session bus";
      return;
    }
    // A context of its own keeps the connection's dispatch off the test thread's default context.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // The thread holds its own reference to the promise, so it can still set the value after the
    // constructor has stopped waiting.
    auto ready = std::make_shared<std::promise<bool>>();
    auto owned = ready->get_future();
    thread_ = std::thread([this, address = std::string(address), ready] { serve(address, *ready); });
    // A timeout or a failed name request records a failure, but the object is still built. The
    // destructor still stops the thread.
    if (owned.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !owned.get()) {
      ADD_FAILURE() << "the notification service did not start";
    }
  }
  ~NotificationRecorder() {
    // loop_ stays null only when there was no bus address, and then no thread was started.
    if (!loop_) return;
    // Asks the serving context to quit the loop. If serve never ran the loop, its thread has
    // already ended, and the join returns.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  NotificationRecorder(const NotificationRecorder&) = delete;
  NotificationRecorder& operator=(const NotificationRecorder&) = delete;

  std::vector<Notice> received() {
    std::lock_guard lock(mu_);
    return notices_;
  }

  // What the notification server sends when the user clicks the notice (action
  // "default") or one of its buttons.
  void invoke(std::uint32_t id, const std::string& action) {
    std::lock_guard lock(mu_);
    // Null before the name is owned and after serving ends, so the signal is then silently
    // skipped.
    if (!bus_) return;
    // A null destination broadcasts the signal. The flush sends it before this call returns.
    g_dbus_connection_emit_signal(bus_, nullptr, kPath, "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, action.c_str()), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  // Waits up to `bound` for at least `count` notices; all received either way.
  std::vector<Notice> waitFor(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    // Returns whatever has arrived, even when fewer than count notices came within bound.
    waitUntil([&] { return received().size() >= count; }, bound, std::chrono::milliseconds(50));
    return received();
  }

 private:
  static constexpr char kName[] = "org.freedesktop.Notifications";
  static constexpr char kPath[] = "/org/freedesktop/Notifications";
  // Declares Notify's eight arguments. onCall reads only children 0, 3, 4 and 5.
  static constexpr char kInterface[] =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "</interface></node>";

  void serve(const std::string& address, std::promise<bool>& ready) {
    // The connection made below dispatches its method calls to this thread's default context, the
    // one loop_ runs.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    // A private connection, opened here rather than shared, so closing it below drops the name.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // Each step runs only after the one before has succeeded, so error holds at most the first
    // failure.
    GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kInterface, &error) : nullptr;
    static const GDBusInterfaceVTable vtable = {&NotificationRecorder::onCall, nullptr, nullptr, {}};
    guint object =
        node ? g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, this, nullptr, &error) : 0;
    bool owned = false;
    if (object != 0) {
      // Flag 4 is the D-Bus DO_NOT_QUEUE flag. A reply of 1 means primary owner; any other value
      // means another service keeps the name and owned stays false.
      GVariant* reply =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", kName, 4u /* do not queue */),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned = result == 1;  // the primary owner
        g_variant_unref(reply);
      }
    }
    if (error) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
    // bus_ is set before ready is signalled, so invoke() works as soon as the constructor returns.
    if (owned) {
      std::lock_guard lock(mu_);
      bus_ = bus;
    }
    // Calls arriving before the loop starts wait in the context's queue until g_main_loop_run
    // picks them up.
    ready.set_value(owned);
    if (owned) g_main_loop_run(loop_);
    {
      // Cleared before the connection is closed, so invoke() cannot emit on it meanwhile.
      std::lock_guard lock(mu_);
      bus_ = nullptr;
    }
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
  }

  // Runs on the serving thread, so it takes mu_ before touching notices_.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                     GDBusMethodInvocation* call, gpointer self) {
    auto* r = static_cast<NotificationRecorder*>(self);
    const std::string name = method;
    if (name == "Notify") {
      Notice notice;
      // "&s" borrows strings from params. "^a&s" allocates only the array, which is why only
      // actions is freed.
      const gchar *app = nullptr, *title = nullptr, *body = nullptr, **actions = nullptr;
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 3, "&s", &title);
      g_variant_get_child(params, 4, "&s", &body);
      g_variant_get_child(params, 5, "^a&s", &actions);
      notice.app = app;
      notice.title = title;
      notice.body = body;
      // Keys and labels alternate.
      for (std::size_t i = 0; actions && actions[i] && actions[i + 1]; i += 2) notice.actions.push_back(actions[i]);
      g_free(actions);
      guint32 id = 0;
      {
        std::lock_guard lock(r->mu_);
        // Ids count 1, 2, 3 in order of arrival. A replaces-id argument is ignored.
        id = notice.id = static_cast<guint32>(r->notices_.size() + 1);
        r->notices_.push_back(std::move(notice));
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "recorder", "tests", "1", "1.2"));
    } else {
      // CloseNotification gets an empty reply and removes nothing.
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  // Non-null only while the name is owned and the loop serves.
  GDBusConnection* bus_ = nullptr;  // while serving
  std::vector<Notice> notices_;
};

}  // namespace testing_support
