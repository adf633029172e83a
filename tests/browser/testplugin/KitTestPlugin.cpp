/*
 * Implements the test plug-in. Mouse and window events from the kit's event map are recorded as
 * text lines in the plug-in's event list, and createJSAPI hands pages a KitTestAPI bound to this
 * instance and its host. sharedPluginFactory returns one shared factory that makes a new plug-in
 * on every createPlugin call, and the FB functions give the kit the plug-in's name, MIME list and
 * description.
 */
#include "KitTestPlugin.h"

#include <map>
#include <memory>

#include "KitTestAPI.h"

namespace {

const char *const kDescription = "Plug-in kit test";
const char *const kMimeList = "application/x-zybkit-test::Plug-in kit test;";

// Buttons other than the three named ones map to "none".
std::string buttonName(FB::MouseEvent::Button b) {
  switch (b) {
  case FB::MouseEvent::MouseButton_Left:
    return "left";
  case FB::MouseEvent::MouseButton_Middle:
    return "middle";
  case FB::MouseEvent::MouseButton_Right:
    return "right";
  default:
    return "none";
  }
}

std::string position(const FB::MouseEvent *evt) {
  return std::to_string(evt->m_x) + " " + std::to_string(evt->m_y);
}

} // namespace

// Releases the root script object first, then has the host free the objects it retains.
KitTestPlugin::~KitTestPlugin() {
  releaseRootJSAPI();
  m_host->freeRetainedObjects();
}

FB::JSAPIPtr KitTestPlugin::createJSAPI() {
  // shared_from_this requires this plug-in to be owned by a shared_ptr already, as createPlugin
  // ensures.
  return std::make_shared<KitTestAPI>(FB::ptr_cast<KitTestPlugin>(shared_from_this()), m_host);
}

bool KitTestPlugin::onMouseDown(FB::MouseDownEvent *evt, FB::PluginWindow *) {
  m_events.push_back("down " + position(evt) + " " + buttonName(evt->m_Btn));
  // true marks the press as handled; every other handler here returns false.
  return true;
}

bool KitTestPlugin::onMouseUp(FB::MouseUpEvent *evt, FB::PluginWindow *) {
  m_events.push_back("up " + position(evt) + " " + buttonName(evt->m_Btn));
  return false;
}

bool KitTestPlugin::onMouseMove(FB::MouseMoveEvent *evt, FB::PluginWindow *) {
  m_events.push_back("move " + position(evt));
  return false;
}

bool KitTestPlugin::onWindowAttached(FB::AttachedEvent *, FB::PluginWindow *) {
  m_events.push_back("attached");
  return false;
}

bool KitTestPlugin::onWindowDetached(FB::DetachedEvent *, FB::PluginWindow *) {
  m_events.push_back("detached");
  return false;
}

FB::PluginCorePtr KitTestFactory::createPlugin(const std::string &) {
  return std::make_shared<KitTestPlugin>();
}

FB::FactoryBasePtr sharedPluginFactory() {
  // A function-local static, created on the first call, so the same factory is returned every
  // time.
  static FB::FactoryBasePtr factory = std::make_shared<KitTestFactory>();
  return factory;
}

namespace FB {

std::string getPluginName() { return "KitTestPlugin"; }

std::string getMIMEDescription() { return kMimeList; }

std::string getPluginDescription(const std::string &mimetype) {
  // Only the exact MIME type gets the description; any other type gets an empty string.
  return mimetype == "application/x-zybkit-test" ? kDescription : "";
}

} // namespace FB
