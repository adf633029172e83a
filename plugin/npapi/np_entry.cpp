// The five entry points of a Unix NPAPI plug-in. Everything else in the library stays hidden.
#include <string>

#include "kit/FactoryBase.h"
#include "kit/PluginCore.h"
#include "npapi/NpapiBrowser.h"
#include "npapi/NpapiPlugin.h"
#include "npapi/npapi_types.h"

#define NP_EXPORT(type) extern "C" __attribute__((visibility("default"))) type

namespace {

bool g_initialized = false;

// The plug-in's texts, kept for the life of the library (the browser keeps the pointers).
const std::string &pluginName() {
  static const std::string name = FB::getPluginName();
  return name;
}
const std::string &pluginDescription() {
  // The NPAPI description query asks for the description of the empty MIME type.
  static const std::string description = FB::getPluginDescription(std::string());
  return description;
}
const std::string &mimeDescription() {
  static const std::string mime = FB::getMIMEDescription();
  return mime;
}

} // namespace

NP_EXPORT(NPError) NP_GetEntryPoints(NPPluginFuncs *pFuncs) {
  if (!pFuncs || !NP_TABLE_HAS(NPPluginFuncs, pFuncs->size, setvalue))
    return NPERR_INVALID_FUNCTABLE_ERROR;
  FB::Npapi::fillPluginFuncs(pFuncs);
  return NPERR_NO_ERROR;
}

NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs *bFuncs, NPPluginFuncs *pFuncs) {
  if (!bFuncs)
    return NPERR_INVALID_FUNCTABLE_ERROR;
  if ((bFuncs->version >> 8) > NP_VERSION_MAJOR)
    return NPERR_INCOMPATIBLE_VERSION_ERROR;
  // The scripting calls are required; timers and asynchronous calls are used when present.
  if (!NP_TABLE_HAS(NPNetscapeFuncs, bFuncs->size, setexception))
    return NPERR_INVALID_FUNCTABLE_ERROR;
  if (pFuncs) {
    NPError err = NP_GetEntryPoints(pFuncs);
    if (err != NPERR_NO_ERROR)
      return err;
  }
  if (g_initialized)
    return NPERR_NO_ERROR;
  try {
    FB::Npapi::setBrowserFuncs(bFuncs);
    FB::PluginCore::OS = "Linux";
    FB::PluginCore::Browser = "NPAPI";
    if (FB::FactoryBasePtr factory = sharedPluginFactory())
      factory->globalPluginInitialize();
    g_initialized = true;
    return NPERR_NO_ERROR;
  } catch (...) {
    FB::Npapi::clearBrowserFuncs();
    return NPERR_MODULE_LOAD_FAILED_ERROR;
  }
}

NP_EXPORT(NPError) NP_Shutdown(void) {
  if (!g_initialized)
    return NPERR_NO_ERROR;
  try {
    if (FB::FactoryBasePtr factory = sharedPluginFactory())
      factory->globalPluginDeinitialize();
  } catch (...) {
  }
  FB::Npapi::clearBrowserFuncs();
  g_initialized = false;
  return NPERR_NO_ERROR;
}

NP_EXPORT(const char *) NP_GetMIMEDescription(void) {
  try {
    return mimeDescription().c_str();
  } catch (...) {
    return "";
  }
}

NP_EXPORT(NPError) NP_GetValue(void *, NPPVariable variable, void *value) {
  if (!value)
    return NPERR_INVALID_PARAM;
  try {
    switch (variable) {
    case NPPVpluginNameString:
      *static_cast<const char **>(value) = pluginName().c_str();
      return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
      *static_cast<const char **>(value) = pluginDescription().c_str();
      return NPERR_NO_ERROR;
    default:
      return NPERR_INVALID_PARAM;
    }
  } catch (...) {
    return NPERR_GENERIC_ERROR;
  }
}
