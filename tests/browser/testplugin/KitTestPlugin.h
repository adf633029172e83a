// A small plug-in on the kit, used by the test pages of the test browser.
#pragma once

#include <string>
#include <vector>

#include "kit/FactoryBase.h"
#include "kit/PluginCore.h"
#include "kit/PluginEvents.h"

class KitTestPlugin : public FB::PluginCore {
public:
  KitTestPlugin() = default;
  ~KitTestPlugin() override;

  FB::JSAPIPtr createJSAPI() override;
  void onPluginReady() override { m_events.push_back("ready"); }

  BEGIN_PLUGIN_EVENT_MAP()
  EVENTTYPE_CASE(FB::MouseDownEvent, onMouseDown, FB::PluginWindow)
  EVENTTYPE_CASE(FB::MouseUpEvent, onMouseUp, FB::PluginWindow)
  EVENTTYPE_CASE(FB::MouseMoveEvent, onMouseMove, FB::PluginWindow)
  EVENTTYPE_CASE(FB::AttachedEvent, onWindowAttached, FB::PluginWindow)
  EVENTTYPE_CASE(FB::DetachedEvent, onWindowDetached, FB::PluginWindow)
  END_PLUGIN_EVENT_MAP()

  // Presses are consumed, everything else is left to the browser.
  virtual bool onMouseDown(FB::MouseDownEvent *evt, FB::PluginWindow *);
  virtual bool onMouseUp(FB::MouseUpEvent *evt, FB::PluginWindow *);
  virtual bool onMouseMove(FB::MouseMoveEvent *evt, FB::PluginWindow *);
  virtual bool onWindowAttached(FB::AttachedEvent *, FB::PluginWindow *);
  virtual bool onWindowDetached(FB::DetachedEvent *, FB::PluginWindow *);

  // What happened to the instance, in order ("attached", "ready", "down 10 20 left" ...).
  const std::vector<std::string> &events() const { return m_events; }

private:
  std::vector<std::string> m_events;
};

class KitTestFactory : public FB::FactoryBase {
public:
  FB::PluginCorePtr createPlugin(const std::string &mimetype) override;
};
