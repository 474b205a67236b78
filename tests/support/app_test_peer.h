// What tests of the App read or arrange inside it, beyond what front ends may.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "launcher/core/app.h"

namespace launcher {

class AppTestPeer {
 public:
  static launcherConfig config(App& app) {
    base::MutexLock lock(app.mu_);
    return app.config_;
  }
  static std::shared_ptr<update::HttpClient> http(App& app) {
    base::MutexLock lock(app.mu_);
    return app.http_;
  }
  static const std::string& internetManifestURL(const App& app) { return app.internetManifestURL_; }
  static const std::vector<std::string>& args(const App& app) { return app.args_; }
  static void setError(App& app, std::string text) {
    base::MutexLock lock(app.mu_);
    app.state_.Error = std::move(text);
  }
  static TaskGroup& tasks(App& app) { return app.tasks_; }
  // Runs `hook` inside every settings write, once the new file is durable and before it
  // replaces the old one; empty: none.
  static void setSettingsWriteHook(App& app, std::function<void()> hook) {
    base::MutexLock lock(app.settingsMu_);
    app.settingsWriteHook_ = std::move(hook);
  }
};

}  // namespace launcher
