// The operation behind each token method: check that the plug-in core is
// still there, take the page's PIN, call the facade, and give the page its
// value. Failures leave as exceptions for the runner to report.

// Each build's own headers, taken from its include path rather than from
// beside this file: both builds compile it.
#include <quellix.h>
#include <quellix_api.h>

namespace quellix_plugin {

FB::variant quellixAPI::lynIsTokenPresentAndOKJob() {
    const auto plugin = lockPlugin();
    return core->isTokenPresent() ? FB::variant(true) : FB::variant(-1L);
}

FB::variant quellixAPI::lynIsUserLoggedInJob() {
    return -2L;
}

FB::variant quellixAPI::lynUserLoginDlgJob(const PinArgument& pin) {
    const auto plugin = lockPlugin();
    core->userLoginDlg(pagePin(pin));
    return true;
}

FB::variant quellixAPI::lynLogoutJob() {
    return true;
}

FB::variant quellixAPI::lynSignJob(const std::string& name, const std::string& hash, const PinArgument& pin) {
    const auto plugin = lockPlugin();
    return core->sign(name, hash, pagePin(pin));
}

FB::variant quellixAPI::lynHashSignJob(const std::string& name, const std::string& data, const PinArgument& pin) {
    const auto plugin = lockPlugin();
    return core->hashSign(name, data, pagePin(pin));
}

FB::variant quellixAPI::lynGenKeyPairJob(const std::string& name, const PinArgument& pin) {
    const auto plugin = lockPlugin();
    return core->generateKeyPair(name, pagePin(pin));
}

FB::variant quellixAPI::lynDestroyContainerJob(const std::string& name, const PinArgument& pin) {
    const auto plugin = lockPlugin();
    core->destroyContainer(name, pagePin(pin));
    return true;
}

FB::variant quellixAPI::lynGetNumberOfContainersJob() {
    const auto plugin = lockPlugin();
    return core->numberOfContainers();
}

FB::variant quellixAPI::lynGetContainerNameJob(long index) {
    const auto plugin = lockPlugin();
    return core->containerName(index);
}

FB::variant quellixAPI::lynGetPublicKeyJob(const std::string& name) {
    const auto plugin = lockPlugin();
    return core->publicKey(name);
}

FB::variant quellixAPI::lynRepairJob(const std::string& scrambledKey, const std::string& hash) {
    const auto plugin = lockPlugin();
    return core->repair(scrambledKey, hash);
}

FB::variant quellixAPI::lynMakeSessionKeyJob(const std::string& name, const std::string& peerPublicKey,
    const std::string& ukm, const PinArgument& pin) {
    const auto plugin = lockPlugin();
    return core->makeSessionKey(name, peerPublicKey, ukm, pagePin(pin));
}

FB::variant quellixAPI::lynGetDeviceIDJob() {
    const auto plugin = lockPlugin();
    return core->deviceId();
}

FB::variant quellixAPI::lynImportCertificateJob(const std::string& name, const std::string& certificate) {
    const auto plugin = lockPlugin();
    core->importCertificate(name, certificate);
    return true;
}

} // namespace quellix_plugin
