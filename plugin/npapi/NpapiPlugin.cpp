/*
 * Runs one NPAPI instance for the browser. Each NPP_ function finds the NpapiPlugin stored in the
 * instance's pdata, forwards to it and turns exceptions into an error code. NPP_New builds the
 * plug-in through the shared factory, gives it a new NpapiBrowserHost and the page parameters,
 * then stores the NpapiPlugin; NPP_Destroy clears pdata before tearing down. NpapiPlugin passes
 * window changes, X11 pointer events and the root script object between browser and plug-in core,
 * and fillPluginFuncs hands the browser these functions.
 */
#include "npapi/NpapiPlugin.h"

#include <cstring>
#include <map>

#include "kit/FactoryBase.h"
#include "kit/JSAPI.h"
#include "npapi/NpapiBrowser.h"
#include "platform/module.h"

namespace FB {
namespace Npapi {

NpapiPlugin::NpapiPlugin(NPP npp, const PluginCorePtr &plugin,
                         const std::shared_ptr<NpapiBrowserHost> &host)
    : m_npp(npp), m_plugin(plugin), m_host(host) {}

// destroy may already have run from NPP_Destroy; a second call returns at once.
NpapiPlugin::~NpapiPlugin() { destroy(); }

void NpapiPlugin::destroy() {
  // A null m_plugin marks an instance that is already destroyed.
  if (!m_plugin)
    return;
  // Pending onload and the plug-in's shutdown run first, while window and host still work; the
  // window, the root object reference and the host go next, and the plug-in last.
  m_plugin->cancelOnload();
  m_plugin->shutdown();
  m_plugin->ClearWindow();
  m_window.reset();
  releaseObject(m_root);
  m_root = nullptr;
  m_host->shutdown();
  m_plugin.reset();
}

NPError NpapiPlugin::SetWindow(NPWindow *window) {
  // No structure, or no window in it whatever its type, is "no window": QtWebKit calls with an
  // empty structure of type 0 when it tears the instance down.
  if (!window || !window->window) {
    m_plugin->ClearWindow();
    m_window.reset();
    return NPERR_NO_ERROR;
  }
  // A new handle means a new native window, so the plug-in lets go of the old one before it gets
  // the new one.
  if (m_window && m_window->getHandle() != window->window) {
    m_plugin->ClearWindow();
    m_window.reset();
  }
  // The first window, or one after a change, gets a new PluginWindow; the same handle again only
  // moves or resizes, e.g. a resize to 300 wide calls setGeometry.
  if (!m_window) {
    m_window.reset(
        new PluginWindow(window->window, window->x, window->y, window->width, window->height));
    m_plugin->SetWindow(m_window.get());
  } else {
    m_window->setGeometry(window->x, window->y, window->width, window->height);
  }
  return NPERR_NO_ERROR;
}

int16_t NpapiPlugin::HandleEvent(void *event) {
  // Events before a window exists, or after it was cleared, are left unhandled.
  if (!event || !m_window)
    return 0;
  const auto *xe = static_cast<const NPX11PointerEvent *>(event);
  // X button numbers 1, 2 and 3 map to left, middle and right; any other number gives
  // MouseButton_None.
  auto button = [](unsigned int b) {
    switch (b) {
    case 1:
      return MouseEvent::MouseButton_Left;
    case 2:
      return MouseEvent::MouseButton_Middle;
    case 3:
      return MouseEvent::MouseButton_Right;
    default:
      return MouseEvent::MouseButton_None;
    }
  };
  bool handled = false;
  switch (xe->type) {
  case NP_X11_BUTTON_PRESS: {
    MouseDownEvent evt(xe->x, xe->y, button(xe->button));
    handled = m_plugin->HandleEvent(&evt, m_window.get());
    break;
  }
  case NP_X11_BUTTON_RELEASE: {
    MouseUpEvent evt(xe->x, xe->y, button(xe->button));
    handled = m_plugin->HandleEvent(&evt, m_window.get());
    break;
  }
  case NP_X11_MOTION_NOTIFY: {
    // A motion event carries no button; its button field holds something else.
    MouseMoveEvent evt(xe->x, xe->y);
    handled = m_plugin->HandleEvent(&evt, m_window.get());
    break;
  }
  default:
    break;
  }
  // 1 tells the browser the plug-in consumed the event.
  return handled ? 1 : 0;
}

NPError NpapiPlugin::GetValue(NPPVariable variable, void *value) {
  switch (variable) {
  case NPPVpluginScriptableNPObject: {
    JSAPIPtr api = m_plugin->getRootJSAPI();
    // Without a root JSAPI the browser gets an error and no object.
    if (!api)
      return NPERR_GENERIC_ERROR;
    // Made once and kept in m_root; each query hands the browser its own extra reference, and
    // m_root's is released in destroy.
    if (!m_root)
      m_root = m_host->getScriptableObject(api);
    *static_cast<NPObject **>(value) = retainObject(m_root);
    return NPERR_NO_ERROR;
  }
  case NPPVpluginNeedsXEmbed:
    // Gecko-based browsers give a windowed plug-in on X11 its window only through XEmbed.
    *static_cast<NPBool *>(value) = m_plugin->isWindowless() ? 0 : 1;
    return NPERR_NO_ERROR;
  default:
    return NPERR_GENERIC_ERROR;
  }
}

// ---------------------------------------------------------------- NPP_ calls

namespace {

// pdata holds the NpapiPlugin while the instance lives and is null after NPP_Destroy.
NpapiPlugin *instanceOf(NPP npp) { return npp ? static_cast<NpapiPlugin *>(npp->pdata) : nullptr; }

NPError NPP_New(NPMIMEType pluginType, NPP npp, uint16_t, int16_t argc, char *argn[], char *argv[],
                NPSavedData *) {
  if (!npp)
    return NPERR_INVALID_INSTANCE_ERROR;
  if (!browserFuncs())
    return NPERR_INVALID_FUNCTABLE_ERROR;
  try {
    std::map<std::string, std::string> params;
    // Null names are skipped and null values become empty text; a repeated name keeps its last
    // value, so names a, a with values 1, 2 give a = 2.
    for (int16_t i = 0; i < argc; ++i)
      if (argn && argn[i])
        params[argn[i]] = (argv && argv[i]) ? argv[i] : "";
    FactoryBasePtr factory = sharedPluginFactory();
    // A null MIME type is passed as empty text; no factory or no plug-in gives a generic error.
    PluginCorePtr plugin = factory ? factory->createPlugin(pluginType ? pluginType : "") : nullptr;
    if (!plugin)
      return NPERR_GENERIC_ERROR;
    auto host = std::make_shared<NpapiBrowserHost>(npp);
    plugin->setHost(host);
    plugin->setParams(params);
    // The path of the library that contains NPP_New.
    plugin->setFSPath(platform::module_path_of(reinterpret_cast<const void *>(&NPP_New)));
    // Stored only after host and plug-in are set up, so the other NPP_ calls never see a
    // half-built instance.
    npp->pdata = new NpapiPlugin(npp, plugin, host);
    if (plugin->isWindowless()) {
      const NPNetscapeFuncs *b = browserFuncs();
      if (b->setvalue)
        b->setvalue(npp, NPPVpluginWindowBool, nullptr); // the value false
    }
    // The ready step runs now, once, before any script can reach the instance: a browser may
    // never give a windowed instance its window (QtWebKit's Qt 5 port does not), and a window
    // that comes later changes nothing.
    plugin->setReady();
    return NPERR_NO_ERROR;
  } catch (const std::bad_alloc &) {
    return NPERR_OUT_OF_MEMORY_ERROR;
  } catch (...) {
    return NPERR_GENERIC_ERROR;
  }
}

NPError NPP_Destroy(NPP npp, NPSavedData **save) {
  if (save)
    *save = nullptr;
  NpapiPlugin *inst = instanceOf(npp);
  if (!inst)
    return NPERR_INVALID_INSTANCE_ERROR;
  // Cleared before teardown, so a browser call that re-enters during destroy finds no instance.
  npp->pdata = nullptr;
  try {
    inst->destroy();
  } catch (...) {
  }
  // Deleted even when destroy threw.
  delete inst;
  return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP npp, NPWindow *window) {
  NpapiPlugin *inst = instanceOf(npp);
  if (!inst)
    return NPERR_INVALID_INSTANCE_ERROR;
  try {
    return inst->SetWindow(window);
  } catch (...) {
    return NPERR_GENERIC_ERROR;
  }
}

NPError NPP_NewStream(NPP, NPMIMEType, NPStream *, NPBool, uint16_t *) {
  return NPERR_GENERIC_ERROR; // the plug-in takes no streams
}

NPError NPP_DestroyStream(NPP, NPStream *, NPReason) { return NPERR_NO_ERROR; }
void NPP_StreamAsFile(NPP, NPStream *, const char *) {}
// NPP_NewStream refuses streams; these calls accept and discard whatever still arrives, WriteReady
// reporting room and Write claiming every byte.
int32_t NPP_WriteReady(NPP, NPStream *) { return 0x0FFFFFFF; }
int32_t NPP_Write(NPP, NPStream *, int32_t, int32_t len, void *) { return len; }
void NPP_Print(NPP, NPPrint *) {}
void NPP_URLNotify(NPP, const char *, NPReason, void *) {}

int16_t NPP_HandleEvent(NPP npp, void *event) {
  NpapiPlugin *inst = instanceOf(npp);
  if (!inst)
    return 0;
  try {
    return inst->HandleEvent(event);
  } catch (...) {
    return 0;
  }
}

NPError NPP_GetValue(NPP npp, NPPVariable variable, void *value) {
  // A null out-pointer is rejected before any instance lookup.
  if (!value)
    return NPERR_INVALID_PARAM;
  NpapiPlugin *inst = instanceOf(npp);
  if (!inst)
    return NPERR_INVALID_INSTANCE_ERROR;
  try {
    return inst->GetValue(variable, value);
  } catch (...) {
    return NPERR_GENERIC_ERROR;
  }
}

// No browser value is accepted.
NPError NPP_SetValue(NPP, NPNVariable, void *) { return NPERR_GENERIC_ERROR; }

} // namespace

void fillPluginFuncs(NPPluginFuncs *funcs) {
  // The browser's size says how far its table reaches; members beyond it are left untouched.
  const uint32_t size = funcs->size;
  // With major 0 and minor 27 this writes 27.
  funcs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
#define ZYB_SET(field, fn)                                                                         \
  if (NP_TABLE_HAS(NPPluginFuncs, size, field))                                                    \
    funcs->field = fn;
  // Only members up to setvalue are filled; the later ones stay as the browser gave them.
  ZYB_SET(newp, NPP_New)
  ZYB_SET(destroy, NPP_Destroy)
  ZYB_SET(setwindow, NPP_SetWindow)
  ZYB_SET(newstream, NPP_NewStream)
  ZYB_SET(destroystream, NPP_DestroyStream)
  ZYB_SET(asfile, NPP_StreamAsFile)
  ZYB_SET(writeready, NPP_WriteReady)
  ZYB_SET(write, NPP_Write)
  ZYB_SET(print, NPP_Print)
  ZYB_SET(event, NPP_HandleEvent)
  ZYB_SET(urlnotify, NPP_URLNotify)
  ZYB_SET(javaClass, nullptr)
  ZYB_SET(getvalue, NPP_GetValue)
  ZYB_SET(setvalue, NPP_SetValue)
#undef ZYB_SET
}

} // namespace Npapi
} // namespace FB
