#pragma once

// A plug-in core and its scripting object driven directly, without a
// browser, where a page cannot reach them: the host is a recording one, and
// the page functions are its handles.

#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "pkcs11.h"
#include "plugin_dir.h"
#include "quellix.h"
#include "quellix_api.h"
#include "recording_host.h"
#include "wire.h"

namespace qxtest {

using quellix_plugin::quellix;
using quellix_plugin::quellixAPI;

// The page functions' handles.
const QxHandle onSuccess = 1;
const QxHandle onError = 2;

// A value as the page would receive it.
inline std::string json(const FB::variant& value) {
    return FB::kit::writeJson(FB::kit::toJson(value));
}

class DirectScriptingObject : public ::testing::Test {
protected:
    void TearDown() override {
        api.reset();
        core.reset();
        ::quellix::Pkcs11::releaseInstance();
    }

    RecordingHost page; // outlives every page function
    PluginDir dir{"npquellix.so"};
    boost::shared_ptr<quellix> core = makeCore();
    boost::shared_ptr<quellixAPI> api = boost::dynamic_pointer_cast<quellixAPI>(core->rootScriptingObject());

private:
    boost::shared_ptr<quellix> makeCore() {
        const auto made = boost::make_shared<quellix>();
        made->setHost(page.browserHost());
        made->setLibraryPath(dir.libraryPath());
        return made;
    }
};

} // namespace qxtest
