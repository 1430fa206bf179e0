#pragma once

/*
 * The C boundary between a host (the browser, or the native-messaging host)
 * and a plug-in library. One table each way:
 *
 * - the library's QxPluginFunctions, handed out by NP_GetEntryPoints (the
 *   NPAPI route), by FireWyrm_Init (the native-messaging route) and by the
 *   ActiveX class factory; every function is called on the host thread;
 * - the host's QxHostFunctions, handed in by NP_Initialize, FireWyrm_Init and
 *   the class factory's createInstance; postTask may be called from any
 *   thread, the others run on the host thread only.
 *
 * Values cross as JSON text: UTF-8 on the native-messaging route, whose
 * messages must be; on NPAPI and ActiveX a string from the library carries
 * its bytes as they are, UTF-8 or not. Plain JSON stands for itself (null,
 * true/false, numbers, strings); four tagged objects stand for what JSON has
 * no word for:
 *   {"$undefined": true}     the page's undefined
 *   {"$pageObject": N}       a page object (a function, say), a host handle
 *   {"$pluginObject": N}     a scripting object of the plug-in, a library handle
 *   {"$promise": N}          a promise that the library settles later
 * Any other JSON object or array is not a value.
 *
 * A reply is a JSON object: {"value": VALUE} on success, {"error": MESSAGE}
 * when the call failed (the page sees a script error with that message).
 * Replies are owned by the library and freed with freeText.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A handle of an instance or object; 0 is no handle. */
typedef int64_t QxHandle;

/* The tags of the values that JSON has no word for (see above). */
#define QX_UNDEFINED_TAG "$undefined"
#define QX_PAGE_OBJECT_TAG "$pageObject"
#define QX_PLUGIN_OBJECT_TAG "$pluginObject"
#define QX_PROMISE_TAG "$promise"

/* A value that an error message quotes, on either side, is cut after this
   many bytes and then ends with the mark: no message grows with what the
   page sent. */
#define QX_QUOTE_LIMIT 100
#define QX_CUT_SHORT_MARK "... (cut short)"

typedef struct QxHostFunctions {
    uint32_t size; /* sizeof(QxHostFunctions) */
    void* context; /* passed back to every function */

    /* Runs task(data) later on the host thread; any thread may call it.
       0: queued; non-zero: the host runs no more tasks and task was not
       queued (the caller still owns data). */
    int (*postTask)(void* context, void (*task)(void* data), void* data);
    /* Calls a page object's member with a JSON array of arguments; an empty
       member calls the object itself. The result is not reported. */
    void (*invokePageObject)(void* context, QxHandle object, const char* member, const char* argumentsJson);
    /* The library holds the page object no longer. */
    void (*releasePageObject)(void* context, QxHandle object);
    /* Settles a promise that a reply handed out: resolved non-zero with the
       value, zero with the rejection's message as a JSON string. */
    void (*settlePromise)(void* context, QxHandle promise, int resolved, const char* valueJson);
} QxHostFunctions;

typedef struct QxPluginFunctions {
    uint32_t size; /* sizeof(QxPluginFunctions) */
    /* The MIME types this library serves with their description, as
       "type::description;" entries. */
    const char* mimeDescription;

    /* A new plug-in instance for the MIME type, with the page's parameters
       as a JSON object of values (or null). 0 when none could be made. */
    QxHandle (*createInstance)(const char* mimeType, const char* parametersJson);
    /* Reply: the instance's scripting object, {"$pluginObject": N}, or null
       when the plug-in has none to give. */
    char* (*getScriptingObject)(QxHandle instance);
    /* The next three name a member by its bytes and their count (UTF-8, no
       NUL at the end needed); the name is compared whole, so one that holds
       a NUL names no member. */
    /* Reply: the property's value. */
    char* (*getProperty)(QxHandle object, const char* name, size_t nameLength);
    /* Reply: undefined. Assigning to a read-only property changes nothing. */
    char* (*setProperty)(QxHandle object, const char* name, size_t nameLength, const char* valueJson);
    /* Reply: the method's result. argumentsJson is a JSON array of values. */
    char* (*invoke)(QxHandle object, const char* method, size_t methodLength, const char* argumentsJson);
    /* The host holds the plug-in object no longer. */
    void (*releaseObject)(QxHandle object);
    /* Shuts the instance down: returns when its work has ended. */
    void (*shutdownInstance)(QxHandle instance);
    void (*freeText)(char* text);
} QxPluginFunctions;


/* The entry points a plug-in library exports, as the host looks them up. */

/* NPAPI route: the library's table, then the host's; NP_Shutdown ends the
   route. 0 is success. */
typedef int (*QxNpGetEntryPoints)(QxPluginFunctions* functions);
typedef int (*QxNpInitialize)(const QxHostFunctions* host);
typedef int (*QxNpShutdown)(void);

/* Native-messaging route (the promise build only): one call hands both
   tables over; FireWyrm_Finit ends the route. 0 is success. */
typedef int (*QxFireWyrmInit)(const QxHostFunctions* host, QxPluginFunctions* functions);
typedef int (*QxFireWyrmFinit)(void);

/* ActiveX route: COM-style results and identities. */
typedef int32_t QxHResult;
#define QX_S_OK ((QxHResult)0)
#define QX_S_FALSE ((QxHResult)1)
#define QX_E_NOINTERFACE ((QxHResult)0x80004002u)
#define QX_E_POINTER ((QxHResult)0x80004003u)
#define QX_E_FAIL ((QxHResult)0x80004005u)
#define QX_E_OUTOFMEMORY ((QxHResult)0x8007000Eu)
#define QX_CLASS_E_CLASSNOTAVAILABLE ((QxHResult)0x80040111u)

typedef struct QxGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} QxGuid;

/* The interface a class object answers to. */
static const QxGuid qxIidClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

/* The class object of the plug-in's control, as DllGetClassObject hands it
   out: reference counted, it creates control instances and can hold the
   library's COM module locked. */
typedef struct QxClassFactory QxClassFactory;
typedef struct QxClassFactoryFunctions {
    uint32_t (*addRef)(QxClassFactory* self);
    uint32_t (*release)(QxClassFactory* self);
    /* A control instance for the host; *functions is how the host reaches
       it, as on the other routes. */
    QxHResult (*createInstance)(QxClassFactory* self, const QxHostFunctions* host, QxPluginFunctions* functions,
        QxHandle* instance);
    QxHResult (*lockServer)(QxClassFactory* self, int lock);
} QxClassFactoryFunctions;
struct QxClassFactory {
    const QxClassFactoryFunctions* functions;
};

typedef QxHResult (*QxDllGetClassObject)(const QxGuid* clsid, const QxGuid* iid, void** object);
typedef QxHResult (*QxDllCanUnloadNow)(void);
typedef QxHResult (*QxDllInstall)(int install, const wchar_t* commandLine);
typedef QxHResult (*QxDllRegisterServer)(void);
typedef QxHResult (*QxDllUnregisterServer)(void);

#ifdef __cplusplus
}
#endif
