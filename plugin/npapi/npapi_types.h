/* The NPAPI interface between a browser and a Unix plug-in (X11 form, native ABI), as this project
 * uses it: entry points, instances, the function tables of both sides, scriptable objects,
 * variants and identifiers. Plain C so that the plug-in and the test browser share it. */
#ifndef ZYB_NPAPI_TYPES_H
#define ZYB_NPAPI_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* NP_Initialize refuses a browser table whose major part (version >> 8) is higher than this. */
#define NP_VERSION_MAJOR 0
/* The low byte of the version word written by fillPluginFuncs. */
#define NP_VERSION_MINOR 27

/* Minor versions that brought the calls this project relies on. */
#define NPVERS_HAS_NPRUNTIME_SCRIPTING 14
#define NPVERS_HAS_PLUGIN_THREAD_ASYNC_CALL 19
#define NPVERS_MACOSX_HAS_COCOA_EVENTS 23 /* timers arrived with the same table */

/* One byte, not C bool; NPVariant's boolValue is bool, so the two are different types. */
typedef unsigned char NPBool;
/* Sixteen bits; NPERR_NO_ERROR means success and any other value a failure. */
typedef int16_t NPError;
typedef int16_t NPReason;
/* Not const, as the browser passes it; NPP_New reads it as a C string and passes a null one on as
   empty text. */
typedef char *NPMIMEType;
typedef char NPUTF8;

#define NPERR_NO_ERROR 0
#define NPERR_GENERIC_ERROR 1
/* Returned by the NPP_ calls when pdata holds no instance, and by NPP_New for a null NPP. */
#define NPERR_INVALID_INSTANCE_ERROR 2
/* NP_Initialize and NP_GetEntryPoints return this for a missing or too small table. */
#define NPERR_INVALID_FUNCTABLE_ERROR 3
/* NP_Initialize returns this when the global setup throws, after clearing the stored browser
   table. */
#define NPERR_MODULE_LOAD_FAILED_ERROR 4
/* NPP_New returns this when building the instance runs out of memory. */
#define NPERR_OUT_OF_MEMORY_ERROR 5
#define NPERR_INVALID_PLUGIN_ERROR 6
#define NPERR_INVALID_PLUGIN_DIR_ERROR 7
/* Returned when the browser's major version is newer than NP_VERSION_MAJOR. */
#define NPERR_INCOMPATIBLE_VERSION_ERROR 8
/* Returned for a null out-pointer in either GetValue call and for variables NP_GetValue does not
   answer. */
#define NPERR_INVALID_PARAM 9
#define NPERR_INVALID_URL 10
#define NPERR_FILE_NOT_FOUND 11
#define NPERR_NO_DATA 12
#define NPERR_STREAM_NOT_SEEKABLE 13

/* Reasons passed as NPReason when a stream or URL request ends. */
#define NPRES_DONE 0
#define NPRES_NETWORK_ERR 1
#define NPRES_USER_BREAK 2

/* The mode NPP_New receives; this plug-in ignores it. */
#define NP_EMBED 1
#define NP_FULL 2

/* Stream types a plug-in would pick through stype in NPP_NewStream, which this plug-in refuses. */
#define NP_NORMAL 1
#define NP_SEEK 2
#define NP_ASFILE 3
#define NP_ASFILEONLY 4

/* An instance: pdata belongs to the plug-in, ndata to the browser. */
typedef struct _NPP {
  /* Set by NPP_New to its NpapiPlugin and cleared by NPP_Destroy before teardown. */
  void *pdata;
  /* The browser's own data; the plug-in never reads or writes it. */
  void *ndata;
} NPP_t;
/* The pointer value identifies the instance; the host's timer lookup is keyed by it. */
typedef NPP_t *NPP;

typedef struct _NPStream {
  void *pdata;
  void *ndata;
  const char *url;
  /* The stream's length in bytes, held in 32 bits. */
  uint32_t end;
  uint32_t lastmodified;
  /* Echoes the value the plug-in gave when it asked for the URL. */
  void *notifyData;
  const char *headers;
} NPStream;

typedef struct _NPByteRange {
  int32_t offset;
  uint32_t length;
  /* Ranges are chained; the last one has a null next. */
  struct _NPByteRange *next;
} NPByteRange;

typedef struct _NPSavedData {
  /* NPP_Destroy sets *save to null, so no saved data is ever handed back. */
  int32_t len;
  void *buf;
} NPSavedData;

typedef struct _NPRect {
  /* Edges are unsigned 16-bit values. */
  uint16_t top;
  uint16_t left;
  uint16_t bottom;
  uint16_t right;
} NPRect;

typedef struct _NPSize {
  int32_t width;
  int32_t height;
} NPSize;

typedef void *NPRegion;

/* NpapiPlugin::SetWindow ignores the type and goes by the window pointer alone. */
typedef enum { NPWindowTypeWindow = 1, NPWindowTypeDrawable } NPWindowType;

/* The X11 window the browser gives an instance. ws_info points to NPSetWindowCallbackStruct. */
typedef struct _NPWindow {
  void *window; /* an X window id for NPWindowTypeWindow */
  int32_t x;
  int32_t y;
  /* Unsigned, unlike x and y, which may be negative. */
  uint32_t width;
  uint32_t height;
  NPRect clipRect;
  /* Read as NPSetWindowCallbackStruct on this platform. */
  void *ws_info;
  NPWindowType type;
} NPWindow;

typedef struct {
  int32_t type;
  /* display and visual are kept as void pointers so this header needs no Xlib. */
  void *display; /* Display* */
  void *visual;  /* Visual* */
  unsigned long colormap;
  unsigned int depth;
} NPSetWindowCallbackStruct;

typedef struct _NPFullPrint {
  NPBool pluginPrinted;
  NPBool printOne;
  void *platformPrint;
} NPFullPrint;

typedef struct _NPEmbedPrint {
  NPWindow window;
  void *platformPrint;
} NPEmbedPrint;

typedef struct _NPPrint {
  /* Tells which member of the print union is in use. */
  uint16_t mode;
  union {
    NPFullPrint fullPrint;
    NPEmbedPrint embedPrint;
  } print;
} NPPrint;

typedef enum { NPFocusNext = 0, NPFocusPrevious = 1 } NPFocusDirection;

typedef enum {
  NPCoordinateSpacePlugin = 1,
  NPCoordinateSpaceWindow,
  NPCoordinateSpaceFlippedWindow,
  NPCoordinateSpaceScreen,
  NPCoordinateSpaceFlippedScreen
} NPCoordinateSpace;

typedef enum { NPNURLVCookie = 501, NPNURLVProxy } NPNURLVariable;

/* Values a plug-in reports (NPP_GetValue, NP_GetValue) or sets (NPN_SetValue). */
typedef enum {
  /* These numbers cross to the browser, so each must match the browser's value; the type behind
     the out-pointer depends on which variable is asked for. */
  NPPVpluginNameString = 1,
  NPPVpluginDescriptionString,
  /* NPP_New sets this to false through NPN_SetValue for a windowless plug-in. */
  NPPVpluginWindowBool,
  NPPVpluginTransparentBool,
  NPPVjavaClass,
  NPPVpluginWindowSize,
  NPPVpluginTimerInterval,
  NPPVpluginScriptableInstance = (10 | 0x10000000),
  NPPVpluginScriptableIID = 11,
  NPPVjavascriptPushCallerBool = 12,
  NPPVpluginKeepLibraryInMemory = 13,
  /* Answered by NpapiPlugin::GetValue with 1 for a windowed plug-in and 0 for a windowless one. */
  NPPVpluginNeedsXEmbed = 14,
  /* Answered with a new reference to the root script object, which the browser then owns. */
  NPPVpluginScriptableNPObject = 15,
  NPPVformValue = 16,
  NPPVpluginUrlRequestsDisplayedBool = 17,
  NPPVpluginWantsAllNetworkStreams = 18,
  NPPVpluginNativeAccessibleAtkPlugId = 19,
  NPPVpluginCancelSrcStream = 20,
  NPPVsupportsAdvancedKeyHandling = 21,
  NPPVpluginUsesDOMForCursorBool = 22
} NPPVariable;

/* Values a browser reports (NPN_GetValue) or sets (NPP_SetValue). */
typedef enum {
  NPNVxDisplay = 1,
  NPNVxtAppContext,
  NPNVnetscapeWindow,
  NPNVjavascriptEnabledBool,
  NPNVasdEnabledBool,
  NPNVisOfflineBool,
  NPNVserviceManager = (10 | 0x10000000),
  NPNVDOMElement = (11 | 0x10000000),
  NPNVDOMWindow = (12 | 0x10000000),
  NPNVToolkit = (13 | 0x10000000),
  NPNVSupportsXEmbedBool = 14,
  /* getDOMWindow asks for this and receives an NPObject together with a reference it must release. */
  NPNVWindowNPObject = 15,
  NPNVPluginElementNPObject = 16,
  NPNVSupportsWindowless = 17,
  NPNVprivateModeBool = 18,
  NPNVsupportsAdvancedKeyHandling = 21,
  NPNVdocumentOrigin = 22
} NPNVariable;

/* ---- Scripting: identifiers, variants and objects ---- */

typedef void *NPIdentifier;

/* Browser strings carry an explicit byte length and may hold zero bytes, so the host copies them
   by length. */
typedef struct _NPString {
  const NPUTF8 *UTF8Characters; /* not zero-terminated */
  uint32_t UTF8Length;          /* in bytes */
} NPString;

typedef struct NPObject NPObject;
typedef struct NPClass NPClass;

typedef enum {
  NPVariantType_Void,
  NPVariantType_Null,
  NPVariantType_Bool,
  NPVariantType_Int32,
  NPVariantType_Double,
  NPVariantType_String,
  NPVariantType_Object
} NPVariantType;

/* type picks the one valid member of value; a String or Object variant owns its string or its
   reference until it is released. */
typedef struct _NPVariant {
  NPVariantType type;
  union {
    bool boolValue;
    int32_t intValue;
    double doubleValue;
    NPString stringValue;
    NPObject *objectValue;
  } value;
} NPVariant;

/* Receives the instance and the class; scriptAllocate ignores both. */
typedef NPObject *(*NPAllocateFunctionPtr)(NPP npp, NPClass *aClass);
/* Frees the object when its last reference goes. */
typedef void (*NPDeallocateFunctionPtr)(NPObject *npobj);
/* The object stays allocated after invalidate; only deallocate frees it. */
typedef void (*NPInvalidateFunctionPtr)(NPObject *npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject *npobj, NPIdentifier name);
/* The callee writes result and returns false when the call failed. */
typedef bool (*NPInvokeFunctionPtr)(NPObject *npobj, NPIdentifier name, const NPVariant *args,
                                    uint32_t argCount, NPVariant *result);
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject *npobj, const NPVariant *args,
                                           uint32_t argCount, NPVariant *result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject *npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject *npobj, NPIdentifier name, NPVariant *result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject *npobj, NPIdentifier name,
                                         const NPVariant *value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject *npobj, NPIdentifier name);
/* The array returned through value is allocated by the object in browser memory and handed over
   with count. */
typedef bool (*NPEnumerationFunctionPtr)(NPObject *npobj, NPIdentifier **value, uint32_t *count);
typedef bool (*NPConstructFunctionPtr)(NPObject *npobj, const NPVariant *args, uint32_t argCount,
                                       NPVariant *result);

/* npClass declares this version in its first member. */
#define NP_CLASS_STRUCT_VERSION 3

/* Member order is part of the ABI: npClass is filled positionally in exactly this order. */
struct NPClass {
  uint32_t structVersion;
  NPAllocateFunctionPtr allocate;
  NPDeallocateFunctionPtr deallocate;
  NPInvalidateFunctionPtr invalidate;
  NPHasMethodFunctionPtr hasMethod;
  NPInvokeFunctionPtr invoke;
  NPInvokeDefaultFunctionPtr invokeDefault;
  NPHasPropertyFunctionPtr hasProperty;
  NPGetPropertyFunctionPtr getProperty;
  NPSetPropertyFunctionPtr setProperty;
  NPRemovePropertyFunctionPtr removeProperty;
  NPEnumerationFunctionPtr enumerate;
  NPConstructFunctionPtr construct;
};

/* The head of every NPObject; a derived struct such as NPJavascriptObject starts with it, so
   pointers cast between the two. */
struct NPObject {
  /* isScriptObject compares this with &npClass to tell the plug-in's objects from the browser's. */
  NPClass *_class;
  /* Raised by NPN_RetainObject and lowered by NPN_ReleaseObject. */
  uint32_t referenceCount;
  /* the class's own data follows in a derived structure */
};

/* ---- Calls of the plug-in, made by the browser (NPP_) ---- */

typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc,
                                  char *argn[], char *argv[], NPSavedData *saved);
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData **save);
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow *window);
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream *stream,
                                        NPBool seekable, uint16_t *stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream *stream, NPReason reason);
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream *stream, const char *fname);
/* The plug-in answers with how many bytes it will take next; NPP_WriteReady here always claims a
   large amount. */
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream *stream);
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream *stream, int32_t offset, int32_t len,
                                    void *buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint *platformPrint);
/* The event points at an X event on this platform; a nonzero return means it was handled. */
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void *event);
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char *url, NPReason reason,
                                     void *notifyData);
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void *ret_value);
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void *value);
typedef NPBool (*NPP_GotFocusPtr)(NPP instance, NPFocusDirection direction);
typedef void (*NPP_LostFocusPtr)(NPP instance);
typedef void (*NPP_URLRedirectNotifyPtr)(NPP instance, const char *url, int32_t status,
                                         void *notifyData);
/* Applies to the whole plug-in, not one instance: it takes no NPP. */
typedef NPError (*NPP_ClearSiteDataPtr)(const char *site, uint64_t flags, uint64_t maxAge);
typedef char **(*NPP_GetSitesWithDataPtr)(void);
typedef void (*NPP_DidCompositePtr)(NPP instance);

/* The browser allocates this table and sets size; the plug-in fills only members that fit. */
typedef struct _NPPluginFuncs {
  /* In bytes; NP_TABLE_HAS checks each member's end against it. */
  uint16_t size;
  /* Major version in the high byte, minor in the low byte. */
  uint16_t version;
  NPP_NewProcPtr newp;
  NPP_DestroyProcPtr destroy;
  NPP_SetWindowProcPtr setwindow;
  NPP_NewStreamProcPtr newstream;
  NPP_DestroyStreamProcPtr destroystream;
  NPP_StreamAsFileProcPtr asfile;
  NPP_WriteReadyProcPtr writeready;
  NPP_WriteProcPtr write;
  NPP_PrintProcPtr print;
  NPP_HandleEventProcPtr event;
  NPP_URLNotifyProcPtr urlnotify;
  /* Kept as a void pointer and set to null. */
  void *javaClass;
  NPP_GetValueProcPtr getvalue;
  /* The last member NP_GetEntryPoints requires. */
  NPP_SetValueProcPtr setvalue;
  /* Members from here on are optional and never filled by fillPluginFuncs. */
  NPP_GotFocusPtr gotfocus;
  NPP_LostFocusPtr lostfocus;
  NPP_URLRedirectNotifyPtr urlredirectnotify;
  NPP_ClearSiteDataPtr clearsitedata;
  NPP_GetSitesWithDataPtr getsiteswithdata;
  NPP_DidCompositePtr didComposite;
} NPPluginFuncs;

/* ---- Calls of the browser, made by the plug-in (NPN_) ---- */

typedef NPError (*NPN_GetURLProcPtr)(NPP instance, const char *url, const char *window);
typedef NPError (*NPN_PostURLProcPtr)(NPP instance, const char *url, const char *window,
                                      uint32_t len, const char *buf, NPBool file);
typedef NPError (*NPN_RequestReadProcPtr)(NPStream *stream, NPByteRange *rangeList);
typedef NPError (*NPN_NewStreamProcPtr)(NPP instance, NPMIMEType type, const char *window,
                                        NPStream **stream);
typedef int32_t (*NPN_WriteProcPtr)(NPP instance, NPStream *stream, int32_t len, void *buffer);
typedef NPError (*NPN_DestroyStreamProcPtr)(NPP instance, NPStream *stream, NPReason reason);
typedef void (*NPN_StatusProcPtr)(NPP instance, const char *message);
typedef const char *(*NPN_UserAgentProcPtr)(NPP instance);
/* Sizes are 32-bit, which bounds the strings and identifier arrays the plug-in can hand over. */
typedef void *(*NPN_MemAllocProcPtr)(uint32_t size);
typedef void (*NPN_MemFreeProcPtr)(void *ptr);
typedef uint32_t (*NPN_MemFlushProcPtr)(uint32_t size);
typedef void (*NPN_ReloadPluginsProcPtr)(NPBool reloadPages);
typedef void *(*NPN_GetJavaEnvProcPtr)(void);
typedef void *(*NPN_GetJavaPeerProcPtr)(NPP instance);
typedef NPError (*NPN_GetURLNotifyProcPtr)(NPP instance, const char *url, const char *target,
                                           void *notifyData);
typedef NPError (*NPN_PostURLNotifyProcPtr)(NPP instance, const char *url, const char *target,
                                            uint32_t len, const char *buf, NPBool file,
                                            void *notifyData);
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void *ret_value);
typedef NPError (*NPN_SetValueProcPtr)(NPP instance, NPPVariable variable, void *value);
typedef void (*NPN_InvalidateRectProcPtr)(NPP instance, NPRect *rect);
typedef void (*NPN_InvalidateRegionProcPtr)(NPP instance, NPRegion region);
typedef void (*NPN_ForceRedrawProcPtr)(NPP instance);
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8 *name);
typedef void (*NPN_GetStringIdentifiersProcPtr)(const NPUTF8 **names, int32_t nameCount,
                                                NPIdentifier *identifiers);
typedef NPIdentifier (*NPN_GetIntIdentifierProcPtr)(int32_t intid);
typedef bool (*NPN_IdentifierIsStringProcPtr)(NPIdentifier identifier);
typedef NPUTF8 *(*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef int32_t (*NPN_IntFromIdentifierProcPtr)(NPIdentifier identifier);
typedef NPObject *(*NPN_CreateObjectProcPtr)(NPP npp, NPClass *aClass);
typedef NPObject *(*NPN_RetainObjectProcPtr)(NPObject *obj);
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject *obj);
typedef bool (*NPN_InvokeProcPtr)(NPP npp, NPObject *obj, NPIdentifier methodName,
                                  const NPVariant *args, uint32_t argCount, NPVariant *result);
typedef bool (*NPN_InvokeDefaultProcPtr)(NPP npp, NPObject *obj, const NPVariant *args,
                                         uint32_t argCount, NPVariant *result);
typedef bool (*NPN_EvaluateProcPtr)(NPP npp, NPObject *obj, NPString *script, NPVariant *result);
typedef bool (*NPN_GetPropertyProcPtr)(NPP npp, NPObject *obj, NPIdentifier propertyName,
                                       NPVariant *result);
typedef bool (*NPN_SetPropertyProcPtr)(NPP npp, NPObject *obj, NPIdentifier propertyName,
                                       const NPVariant *value);
typedef bool (*NPN_RemovePropertyProcPtr)(NPP npp, NPObject *obj, NPIdentifier propertyName);
typedef bool (*NPN_HasPropertyProcPtr)(NPP npp, NPObject *obj, NPIdentifier propertyName);
typedef bool (*NPN_HasMethodProcPtr)(NPP npp, NPObject *obj, NPIdentifier propertyName);
/* Frees the string or drops the object reference a variant holds. */
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant *variant);
/* guarded and scriptInvokeDefault report plug-in failures to the page through this. */
typedef void (*NPN_SetExceptionProcPtr)(NPObject *obj, const NPUTF8 *message);
typedef void (*NPN_PushPopupsEnabledStateProcPtr)(NPP npp, NPBool enabled);
typedef void (*NPN_PopPopupsEnabledStateProcPtr)(NPP npp);
typedef bool (*NPN_EnumerateProcPtr)(NPP npp, NPObject *obj, NPIdentifier **identifier,
                                     uint32_t *count);
/* userData reaches func unchanged; the host passes a counter value there, not a pointer. */
typedef void (*NPN_PluginThreadAsyncCallProcPtr)(NPP instance, void (*func)(void *),
                                                 void *userData);
typedef bool (*NPN_ConstructProcPtr)(NPP npp, NPObject *obj, const NPVariant *args,
                                     uint32_t argCount, NPVariant *result);
typedef NPError (*NPN_GetValueForURLPtr)(NPP npp, NPNURLVariable variable, const char *url,
                                         char **value, uint32_t *len);
typedef NPError (*NPN_SetValueForURLPtr)(NPP npp, NPNURLVariable variable, const char *url,
                                         const char *value, uint32_t len);
typedef NPError (*NPN_GetAuthenticationInfoPtr)(NPP npp, const char *protocol, const char *host,
                                                int32_t port, const char *scheme, const char *realm,
                                                char **username, uint32_t *ulen, char **password,
                                                uint32_t *plen);
/* Returns the id that later reaches timerFunc; the host treats 0 as failure. */
typedef uint32_t (*NPN_ScheduleTimerPtr)(NPP instance, uint32_t interval, NPBool repeat,
                                         void (*timerFunc)(NPP npp, uint32_t timerID));
typedef void (*NPN_UnscheduleTimerPtr)(NPP instance, uint32_t timerID);
typedef NPError (*NPN_PopUpContextMenuPtr)(NPP instance, void *menu);
typedef NPBool (*NPN_ConvertPointPtr)(NPP instance, double sourceX, double sourceY,
                                      NPCoordinateSpace sourceSpace, double *destX, double *destY,
                                      NPCoordinateSpace destSpace);
typedef NPBool (*NPN_HandleEventPtr)(NPP instance, void *event, NPBool handled);
typedef NPBool (*NPN_UnfocusInstancePtr)(NPP instance, NPFocusDirection direction);
typedef void (*NPN_URLRedirectResponsePtr)(NPP instance, void *notifyData, NPBool allow);
typedef NPError (*NPN_InitAsyncSurfacePtr)(NPP instance, NPSize *size, int format, void *initData,
                                           void *surface);
typedef NPError (*NPN_FinalizeAsyncSurfacePtr)(NPP instance, void *surface);
typedef void (*NPN_SetCurrentAsyncSurfacePtr)(NPP instance, void *surface, NPRect *changed);

/* The browser's table, stored by NP_Initialize and cleared by NP_Shutdown. */
typedef struct _NPNetscapeFuncs {
  /* Members beyond size must not be read; NP_Initialize requires the table to reach at least
     setexception. */
  uint16_t size;
  uint16_t version;
  NPN_GetURLProcPtr geturl;
  NPN_PostURLProcPtr posturl;
  NPN_RequestReadProcPtr requestread;
  NPN_NewStreamProcPtr newstream;
  NPN_WriteProcPtr write;
  NPN_DestroyStreamProcPtr destroystream;
  NPN_StatusProcPtr status;
  /* getUserAgent returns empty text when this is null. */
  NPN_UserAgentProcPtr uagent;
  NPN_MemAllocProcPtr memalloc;
  NPN_MemFreeProcPtr memfree;
  NPN_MemFlushProcPtr memflush;
  NPN_ReloadPluginsProcPtr reloadplugins;
  NPN_GetJavaEnvProcPtr getJavaEnv;
  NPN_GetJavaPeerProcPtr getJavaPeer;
  NPN_GetURLNotifyProcPtr geturlnotify;
  NPN_PostURLNotifyProcPtr posturlnotify;
  /* getDOMWindow checks this pointer before using it. */
  NPN_GetValueProcPtr getvalue;
  NPN_SetValueProcPtr setvalue;
  NPN_InvalidateRectProcPtr invalidaterect;
  NPN_InvalidateRegionProcPtr invalidateregion;
  NPN_ForceRedrawProcPtr forceredraw;
  NPN_GetStringIdentifierProcPtr getstringidentifier;
  NPN_GetStringIdentifiersProcPtr getstringidentifiers;
  NPN_GetIntIdentifierProcPtr getintidentifier;
  NPN_IdentifierIsStringProcPtr identifierisstring;
  NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
  NPN_IntFromIdentifierProcPtr intfromidentifier;
  /* getScriptableObject throws object_invalidated when this is null. */
  NPN_CreateObjectProcPtr createobject;
  NPN_RetainObjectProcPtr retainobject;
  NPN_ReleaseObjectProcPtr releaseobject;
  NPN_InvokeProcPtr invoke;
  NPN_InvokeDefaultProcPtr invokeDefault;
  NPN_EvaluateProcPtr evaluate;
  NPN_GetPropertyProcPtr getproperty;
  NPN_SetPropertyProcPtr setproperty;
  NPN_RemovePropertyProcPtr removeproperty;
  NPN_HasPropertyProcPtr hasproperty;
  NPN_HasMethodProcPtr hasmethod;
  NPN_ReleaseVariantValueProcPtr releasevariantvalue;
  /* The last member NP_Initialize insists on; the scripting calls before it are then taken as
     present. */
  NPN_SetExceptionProcPtr setexception;
  NPN_PushPopupsEnabledStateProcPtr pushpopupsenabledstate;
  NPN_PopPopupsEnabledStateProcPtr poppopupsenabledstate;
  NPN_EnumerateProcPtr enumerate;
  /* Optional: ScheduleAsyncCall checks the pointer and returns false without it. */
  NPN_PluginThreadAsyncCallProcPtr pluginthreadasynccall;
  NPN_ConstructProcPtr construct;
  NPN_GetValueForURLPtr getvalueforurl;
  NPN_SetValueForURLPtr setvalueforurl;
  NPN_GetAuthenticationInfoPtr getauthenticationinfo;
  /* Optional likewise: scheduleTimer returns 0 without it. */
  NPN_ScheduleTimerPtr scheduletimer;
  /* cancelTimer and shutdown check this before calling. */
  NPN_UnscheduleTimerPtr unscheduletimer;
  NPN_PopUpContextMenuPtr popupcontextmenu;
  NPN_ConvertPointPtr convertpoint;
  NPN_HandleEventPtr handleevent;
  NPN_UnfocusInstancePtr unfocusinstance;
  NPN_URLRedirectResponsePtr urlredirectresponse;
  NPN_InitAsyncSurfacePtr initasyncsurface;
  NPN_FinalizeAsyncSurfacePtr finalizeasyncsurface;
  NPN_SetCurrentAsyncSurfacePtr setcurrentasyncsurface;
} NPNetscapeFuncs;

/* True when a table of `size` bytes holds the member `field` of the type `type`. */
#define NP_TABLE_HAS(type, size, field)                                                            \
  ((size) >= (uint32_t)(offsetof(type, field) + sizeof(((type *)0)->field)))

/* ---- Entry points of a Unix plug-in library ---- */

typedef NPError (*NP_GetEntryPointsFunc)(NPPluginFuncs *pFuncs);
/* pFuncs may be null, and NP_Initialize then fills no plug-in table. */
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs *bFuncs, NPPluginFuncs *pFuncs);
typedef NPError (*NP_ShutdownFunc)(void);
typedef const char *(*NP_GetMIMEDescriptionFunc)(void);
/* The first argument is ignored; only the name and the description are answered. */
typedef NPError (*NP_GetValueFunc)(void *future, NPPVariable variable, void *value);

/* X11 event types that reach NPP_HandleEvent as the first int of an XEvent. */
#define NP_X11_BUTTON_PRESS 4
/* Compared with the first int of the event in NpapiPlugin::HandleEvent; other event types pass
   unhandled. */
#define NP_X11_BUTTON_RELEASE 5
#define NP_X11_MOTION_NOTIFY 6

/* The leading members of XButtonEvent and XMotionEvent (identical up to x and y). */
typedef struct {
  /* type comes first, so it can be read before the kind of event is known. */
  int type;
  unsigned long serial;
  int send_event;
  void *display;
  unsigned long window;
  unsigned long root;
  unsigned long subwindow;
  unsigned long time;
  /* Window-relative position, passed on to the mouse events. */
  int x;
  int y;
  /* Screen-relative position, not read by HandleEvent. */
  int x_root;
  int y_root;
  unsigned int state;
  unsigned int button; /* is_hint (a char) in a motion event */
  int same_screen;
} NPX11PointerEvent;

#ifdef __cplusplus
}
#endif

#endif /* ZYB_NPAPI_TYPES_H */
