// FB::PluginCore: one plug-in instance (one embedded element). The project derives its plug-in
// class from it and supplies createJSAPI(); the kit gives it the browser host, the page's
// parameters, the module path and the window, and runs the ready step.
//
// Ready step (once per instance, at its creation, as soon as it has its parameters; a window that
// the browser gives later, or never, changes nothing):
// when the page gave an "onload" parameter, the root script object is made and the page function
// of that name is called with it about 250 ms later through a host timer (cancelled when the
// instance goes away first; a browser without timers gets an asynchronous call instead); then
// onPluginReady() runs. The function is looked up on the page's window when the call is made.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kit/APITypes.h"
#include "kit/BrowserHost.h"
#include "kit/PluginEvents.h"
#include "kit/variant.h"

namespace FB {

class PluginCore : public std::enable_shared_from_this<PluginCore> {
public:
  // Platform texts the kit records at start-up: the operating system ("Linux") and the hosting
  // ("NPAPI").
  static std::string OS;
  static std::string Browser;

  // Delay between the ready step and the call of the page's "onload" function.
  static constexpr uint32_t OnloadDelayMs = 250;

  PluginCore();
  virtual ~PluginCore();

  // ---- Hooks of the project's plug-in class ----
  // Events of the instance's window; the event map macros define it. true = consumed.
  virtual bool HandleEvent(PluginEvent *evt, PluginEventSource *source);
  // Called last in the ready step.
  virtual void onPluginReady() {}
  // Called before the instance goes away (the window and host are still there).
  virtual void shutdown() {}
  // Makes the instance's root script object (called once, on first need).
  virtual JSAPIPtr createJSAPI() = 0;
  // true asks the browser for a windowless instance; by default the page's "windowless"
  // parameter decides ("true" or "1").
  virtual bool isWindowless();

  // ---- What the plug-in reads ----
  // The root script object, made through createJSAPI() on the first call.
  JSAPIPtr getRootJSAPI();
  // Drops the kit's reference to the root script object.
  void releaseRootJSAPI();
  BrowserHostPtr getHost() const { return m_host; }
  PluginWindow *GetWindow() const { return m_window; }
  // A parameter of the embedding element (narrow text), undefined when the page gave none.
  variant getParam(const std::string &name) const;
  const std::map<std::string, std::string> &getParams() const { return m_params; }
  // File-system path of the plug-in's module.
  const std::string &getFSPath() const { return m_fsPath; }
  // true once the ready step has finished.
  bool isPluginReady() const { return m_ready; }

  // ---- Called by the kit's hosting code ----
  void setHost(const BrowserHostPtr &host) { m_host = host; }
  void setParams(const std::map<std::string, std::string> &params) { m_params = params; }
  void setFSPath(const std::string &path) { m_fsPath = path; }
  void SetWindow(PluginWindow *window);
  void ClearWindow();
  void setReady();
  // Cancels the pending "onload" call (the instance is going away).
  void cancelOnload();

protected:
  BrowserHostPtr m_host;

private:
  void callOnload(const std::string &functionName);

  JSAPIPtr m_api;
  PluginWindow *m_window = nullptr;
  std::map<std::string, std::string> m_params;
  std::string m_fsPath;
  bool m_ready = false;
  BrowserHost::TimerId m_onloadTimer = 0;
};

} // namespace FB
