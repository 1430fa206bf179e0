/*
 * The software token's test control interface: plain C functions exported by
 * the module file itself. A test reaches them with dlopen of the same path
 * that the system loads, so both share one state.
 *
 * Slots have the ids 1 to the slot count. None of these functions needs
 * C_Initialize; each locks the module's state. Functions returning CK_RV
 * answer CKR_OK, CKR_SLOT_ID_INVALID for an unknown slot, CKR_ARGUMENTS_BAD
 * for a null pointer or a bad value, CKR_OBJECT_HANDLE_INVALID for an unknown
 * object, CKR_GENERAL_ERROR when the store cannot be read or written (the
 * reason goes to standard error), and CKR_DEVICE_MEMORY when the token is
 * full (no object handles left, or a store that would outgrow its size
 * limit). Like the PKCS#11 functions, each reads the store as it is on disk
 * first, and every change to a token is written to the store at once under
 * the lock that the processes sharing the store take.
 */
#ifndef QX_SOFTTOKEN_CONTROL_H
#define QX_SOFTTOKEN_CONTROL_H

#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The file name of the module in a plug-in directory. */
#define QXST_MODULE_NAME "qxPKCS11ZYP.dll"
/* The environment variable naming the store; else "softtoken.json" beside the module. */
#define QXST_STORE_VARIABLE "QX_SOFTTOKEN_STORE"
/* What every token of a reset or a new store starts with. */
#define QXST_DEFAULT_USER_PIN "12345678"
#define QXST_DEFAULT_LABEL "QX Soft Token"
/* Serial numbers are "ST" and the slot id in six digits, then blanks: "ST000001        ". */
/* Stands for every slot in qxst_session_count. */
#define QXST_ALL_SLOTS ((CK_SLOT_ID)-1)

/* ---- Slots and tokens ---------------------------------------------------- */

/* Forget everything and start with slotCount slots (0 allowed), each holding
 * a default token without objects: no sessions, not logged in, no pending
 * slot events, no failures or hooks, an empty call log and zero call counts
 * (the log stays on or off as it was). The store is rewritten; a corrupt
 * store is replaced. */
CK_RV qxst_reset(CK_ULONG slotCount);

/* Insert or pull the token. A change raises a slot event; pulling closes the
 * token's sessions and logs it out. Objects stay on the token. */
CK_RV qxst_set_token_present(CK_SLOT_ID slot, CK_BBOOL present);
/* Up to 32 bytes, padded with blanks. */
CK_RV qxst_set_token_label(CK_SLOT_ID slot, const char* label);
/* The 16 bytes of the serial number, taken as they are. */
CK_RV qxst_set_serial_number(CK_SLOT_ID slot, const unsigned char serialNumber[16]);
/* The token's state flags: any combination of CKF_PROTECTED_AUTHENTICATION_PATH
 * and CKF_USER_PIN_TO_BE_CHANGED (other bits: CKR_ARGUMENTS_BAD). C_GetTokenInfo
 * reports them beside the fixed CKF_RNG, CKF_LOGIN_REQUIRED,
 * CKF_USER_PIN_INITIALIZED and CKF_TOKEN_INITIALIZED. */
CK_RV qxst_set_token_flags(CK_SLOT_ID slot, CK_FLAGS flags);
/* The user PIN (any bytes, length 0 allowed; pin may be null for length 0). */
CK_RV qxst_set_user_pin(CK_SLOT_ID slot, const unsigned char* pin, CK_ULONG pinLen);

/* ---- Objects ------------------------------------------------------------- */

/* Create an object on the token of the slot (present or not) as C_CreateObject
 * would, without a session or a login. An object with CKA_TOKEN false lives
 * until the next C_Initialize, C_Finalize or qxst_reset. */
CK_RV qxst_create_object(CK_SLOT_ID slot, const CK_ATTRIBUTE* templ, CK_ULONG count,
                         CK_OBJECT_HANDLE* object);

/* Make a GOST R 34.10-2001 key pair as C_GenerateKeyPair with
 * CKM_GOSTR3410_KEY_PAIR_GEN would, without a session or a login. privateKey
 * is the 32-byte private value, least significant byte first, or null for a
 * random one. */
CK_RV qxst_add_key_pair(CK_SLOT_ID slot,
                        const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                        const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                        const unsigned char* privateKey,
                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKeyObject);

/* Read attributes of any object as C_GetAttributeValue does, login or not;
 * sensitive values still answer CKR_ATTRIBUTE_SENSITIVE. */
CK_RV qxst_get_attribute_value(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ, CK_ULONG count);

/* The objects of the slot's token (private ones included) that match the
 * template, token objects then session objects, each in creation order: up
 * to maxCount handles, *found set to the number of all matches. */
CK_RV qxst_find_objects(CK_SLOT_ID slot, const CK_ATTRIBUTE* templ, CK_ULONG count,
                        CK_OBJECT_HANDLE* objects, CK_ULONG maxCount, CK_ULONG* found);

/* ---- Sessions and login -------------------------------------------------- */

CK_BBOOL qxst_initialized(void);
/* Open sessions on the slot, or on all slots with QXST_ALL_SLOTS. */
CK_ULONG qxst_session_count(CK_SLOT_ID slot);
CK_BBOOL qxst_logged_in(CK_SLOT_ID slot);

/* ---- Failures and hooks -------------------------------------------------- */

/* The next C_Sign size query (a null signature buffer) answers size instead of
 * the signature's 64 bytes, once; for checking callers that trust the size
 * query. qxst_reset drops a pending answer. */
CK_RV qxst_answer_signature_size(CK_ULONG size);

/* The next C_FindObjects that succeeds hands back the handles it found, no
 * more than asked for, and reports one more than it was asked for
 * (ulMaxObjectCount + 1), once; for checking callers that trust the count.
 * The log keeps the handles it handed back and the count it reported.
 * qxst_reset drops a pending report. */
CK_RV qxst_overreport_found_objects(void);

/* The nth call (1 = the next one) of the named PKCS#11 function, counted from
 * now, returns rv and does nothing else (it is still logged). Several
 * failures may wait at once. C_GetFunctionList counts too. */
CK_RV qxst_fail_call(const char* function, CK_ULONG nth, CK_RV rv);

typedef void (*qxst_hook)(void* context);
/* Run hook(context) at the start of the nth call (1 = the next one) of the
 * named function, counted from now, before that call looks at anything. The
 * hook runs on the calling thread with no lock held, so it may call the
 * control functions (for example to pull a token between two calls). */
CK_RV qxst_before_call(const char* function, CK_ULONG nth, qxst_hook hook, void* context);

/* Calls of the named function since the last reset or log clearing. */
CK_ULONG qxst_call_count(const char* function);

/* Crash test hook: the next write of the store kills this process with
 * SIGKILL after the new file is complete and before it replaces the store.
 * qxst_reset drops a pending kill. */
CK_RV qxst_kill_before_store_rename(void);

/* ---- The call log -------------------------------------------------------- */

/* Turn the log on or off; it starts off, and while it is off no call is
 * kept (the call counts go on). A process that no test drives so keeps
 * nothing. */
void qxst_record_calls(CK_BBOOL on);

/* One PKCS#11 call with its telling arguments. Fields that a function does
 * not have stay 0 (null). Every pointer points into the log and stays valid
 * until qxst_clear_log or qxst_reset. Template values are copies of what the
 * caller passed in (pValue null when the caller's was null, ulValueLen as
 * given). */
typedef struct qxst_call {
    const char* function;            /* "C_Login" */
    CK_RV rv;                        /* what the call returned */
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE session;       /* for C_OpenSession: the new session */
    CK_OBJECT_HANDLE object;         /* hObject, hKey or hBaseKey */
    CK_FLAGS flags;                  /* C_OpenSession, C_WaitForSlotEvent */
    CK_BBOOL tokenPresent;           /* C_GetSlotList */
    CK_USER_TYPE userType;           /* C_Login */

    CK_BBOOL hasMechanism;
    CK_MECHANISM_TYPE mechanism;
    const unsigned char* parameter;  /* the mechanism parameter's bytes */
    CK_ULONG parameterLen;
    /* CKM_GOSTR3410_DERIVE parameters, read when parameterLen fits them */
    CK_ULONG kdf;
    CK_BBOOL publicDataNull;
    const unsigned char* publicData;
    CK_ULONG publicDataLen;
    CK_BBOOL ukmNull;
    const unsigned char* ukm;
    CK_ULONG ukmLen;

    /* C_Login: whether a PIN was given and its length; its bytes are never kept */
    CK_BBOOL pinNull;
    CK_ULONG pinLen;

    CK_BBOOL dataNull;               /* C_Sign */
    const unsigned char* data;
    CK_ULONG dataLen;

    /* The output buffer (signature, slot list, handle array, info) and the
     * length passed in with it (*pulSignatureLen, *pulCount,
     * ulMaxObjectCount); resultLen is the length handed back. */
    CK_BBOOL bufferNull;
    CK_ULONG bufferLen;
    CK_ULONG resultLen;

    /* pTemplate (the public-key template of C_GenerateKeyPair) */
    CK_BBOOL templateNull;
    const CK_ATTRIBUTE* templ;
    CK_ULONG templCount;
    /* the private-key template of C_GenerateKeyPair */
    CK_BBOOL privateTemplateNull;
    const CK_ATTRIBUTE* privateTempl;
    CK_ULONG privateTemplCount;

    /* Handles handed back: found objects, new objects, the generated pair
     * (public first). */
    const CK_OBJECT_HANDLE* handles;
    CK_ULONG handleCount;
} qxst_call;

CK_ULONG qxst_log_size(void);
/* Copy entry index (0 = the oldest) into *call. */
CK_RV qxst_log_entry(CK_ULONG index, qxst_call* call);
/* Empty the log and zero the call counts. */
void qxst_clear_log(void);

#ifdef __cplusplus
}
#endif

#endif
