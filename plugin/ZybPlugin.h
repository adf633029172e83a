// The browser plug-in: the process-wide factory and the plug-in object (one per embedded
// element) with its ready hook and its scripting object.
#pragma once

#include <string>

#include "kit/FactoryBase.h"
#include "kit/PluginCore.h"
#include "kit/PluginEvents.h"

// Makes one ZybPlugin per embedded element; nothing of its own to keep.
class PluginFactory : public FB::FactoryBase {
 public:
  FB::PluginCorePtr createPlugin(const std::string &mimetype) override;
  void globalPluginInitialize() override;
  void globalPluginDeinitialize() override;
  void getLoggingMethods(FB::Log::LogMethodList &outMethods) override;
};

class ZybPlugin : public FB::PluginCore {
 public:
  static void StaticInitialize() {}
  static void StaticDeinitialize() {}

  ZybPlugin() = default;
  ~ZybPlugin() override;

  BEGIN_PLUGIN_EVENT_MAP()
  EVENTTYPE_CASE(FB::MouseDownEvent, onMouseDown, FB::PluginWindow)
  EVENTTYPE_CASE(FB::MouseUpEvent, onMouseUp, FB::PluginWindow)
  EVENTTYPE_CASE(FB::MouseMoveEvent, onMouseMove, FB::PluginWindow)
  EVENTTYPE_CASE(FB::AttachedEvent, onWindowAttached, FB::PluginWindow)
  EVENTTYPE_CASE(FB::DetachedEvent, onWindowDetached, FB::PluginWindow)
  END_PLUGIN_EVENT_MAP()

  // Makes the plug-in's folder the process's current directory, so that "zyb.cfg" and "logs"
  // resolve there.
  void onPluginReady() override;
  void shutdown() override {}
  FB::JSAPIPtr createJSAPI() override;
  // Always asks for a window, whatever the page's "windowless" parameter says.
  bool isWindowless() override { return false; }

  // The window's events are never consumed.
  virtual bool onMouseDown(FB::MouseDownEvent *, FB::PluginWindow *) { return false; }
  virtual bool onMouseUp(FB::MouseUpEvent *, FB::PluginWindow *) { return false; }
  virtual bool onMouseMove(FB::MouseMoveEvent *, FB::PluginWindow *) { return false; }
  virtual bool onWindowAttached(FB::AttachedEvent *, FB::PluginWindow *) { return false; }
  virtual bool onWindowDetached(FB::DetachedEvent *, FB::PluginWindow *) { return false; }
};
