/*
 * Holds the PKCS#11 object of the process. It loads the module from a directory, fetches its
 * function list, calls C_Initialize, and answers token queries under one recursive lock. openToken
 * picks the first slot with a token; it returns a Pinpad when the token reports a protected
 * authentication path, otherwise a QuellixZyp. releaseInstance calls C_Finalize before deleting
 * the object.
 */
#include "pkcs11.h"

#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/thread/lock_guard.hpp>

#include "exception.h"
#include "pinpad.h"
#include "quellix_zyp.h"
#include "shared_library.h"

namespace quellix {

namespace {

// The process-wide object; null until the first instance() and after
// releaseInstance().
Pkcs11* pkcs11Instance = nullptr;

using Lock = boost::lock_guard<boost::recursive_mutex>;

} // namespace

Pkcs11::Pkcs11(const std::wstring& directory)
    : directory(directory), module(openSharedLibrary(boost::filesystem::path(directory) / pkcs11ModuleName)) {
    // The symbol is cast to the standard entry point, which fills functions.
    const auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(module->symbol("C_GetFunctionList"));
    const CK_RV rv = getFunctionList(&functions);
    if (rv != CKR_OK) {
        // The module's own value, unconverted.
        throw Exception("C_GetFunctionList", static_cast<std::int32_t>(rv));
    }
    checkPkcs11("C_Initialize", functions->C_Initialize(nullptr));
}

Pkcs11::~Pkcs11() = default;

Pkcs11* Pkcs11::instance(const std::wstring& directory) {
    if (pkcs11Instance == nullptr) {
        pkcs11Instance = new Pkcs11(directory);
    }
    return pkcs11Instance;
}

void Pkcs11::releaseInstance() {
    if (pkcs11Instance == nullptr) {
        return;
    }
    pkcs11Instance->finalize();
    delete pkcs11Instance;
    pkcs11Instance = nullptr;
}

void Pkcs11::finalize() {
    const Lock lock(mutex);
    checkPkcs11("C_Finalize", functions->C_Finalize(nullptr));
}

std::unique_ptr<Token> Pkcs11::openToken() {
    const Lock lock(mutex);
    const CK_SLOT_ID slot = getToken();
    if (tokenInfo(slot).flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
        return std::make_unique<Pinpad>(this, slot);
    }
    return std::make_unique<QuellixZyp>(this, slot, directory);
}

namespace {

// The slots with a token, in the module's order: a count, then the list.
// The count is the second call's, as the module updated it: a token added
// between the two calls may make it larger than the list.
struct SlotList {
    std::vector<CK_SLOT_ID> slots;
    CK_ULONG count = 0;
};

SlotList slotsWithToken(CK_FUNCTION_LIST_PTR functions) {
    SlotList list;
    // The first call passes no list and only reads the count; the second fills the list and
    // rewrites the count.
    checkPkcs11("C_GetSlotList", functions->C_GetSlotList(CK_TRUE, nullptr, &list.count));
    list.slots.assign(list.count, 0);
    checkPkcs11("C_GetSlotList",
                functions->C_GetSlotList(CK_TRUE, list.slots.empty() ? nullptr : list.slots.data(), &list.count));
    return list;
}

} // namespace

bool Pkcs11::isTokenPresent() {
    const Lock lock(mutex);
    return slotsWithToken(functions).count != 0;
}

CK_SLOT_ID Pkcs11::getToken() {
    const SlotList list = slotsWithToken(functions);
    // Only the slots that the list holds are read.
    if (list.slots.empty() || list.count == 0) {
        throw Exception("getToken", -1);
    }
    return list.slots.front();
}

CK_TOKEN_INFO Pkcs11::tokenInfo(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info;
    checkPkcs11("C_GetTokenInfo", functions->C_GetTokenInfo(slot, &info));
    return info;
}

std::string Pkcs11::deviceId() {
    const Lock lock(mutex);
    const CK_TOKEN_INFO info = tokenInfo(getToken());
    // serialNumber is a fixed-size field, blank-padded and without a NUL. All of it is copied, and
    // the part before the first blank is kept, or the whole when there is none.
    const std::string serial(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
    return serial.substr(0, serial.find(' '));
}

bool Pkcs11::isUserPinToBeChanged() {
    const Lock lock(mutex);
    return (tokenInfo(getToken()).flags & CKF_USER_PIN_TO_BE_CHANGED) != 0;
}

int Pkcs11::pollSlotEvent() {
    const Lock lock(mutex);
    CK_SLOT_ID slot = 0;
    // CKF_DONT_BLOCK makes the call return at once. No event gives 2; otherwise 0 means a token is
    // in the slot and 1 that it left.
    const CK_RV rv = functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
    if (rv == CKR_NO_EVENT) {
        return 2;
    }
    checkPkcs11("C_WaitForSlotEvent", rv);
    CK_SLOT_INFO info;
    checkPkcs11("C_GetSlotInfo", functions->C_GetSlotInfo(slot, &info));
    return (info.flags & CKF_TOKEN_PRESENT) ? 0 : 1;
}

} // namespace quellix
