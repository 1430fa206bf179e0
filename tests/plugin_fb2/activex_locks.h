#pragma once

// The ActiveX front end's hold on the library as a host drives it, for both
// builds: class objects and live controls hold it, and so do the host's own
// server locks, each counted on its own, so that an unlock without a lock of
// its own takes nothing from the others.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser.h"
#include "plugin_dir.h"

namespace qxtest {

inline const char* const activeXClassId = "{6F1D2A47-3C58-5B90-9E21-4A7C0D3B8E65}";

struct ActiveXLocks {
    const char* name;
    bool control;          // a live control, its scripting object made
    const char* lockSteps; // on the class object: '+' LockServer(TRUE), '-' LockServer(FALSE)
    QxHResult canUnload;   // DllCanUnloadNow's answer once the class object is released
};

inline const std::vector<ActiveXLocks> activeXLocks = {
    {"AControlAlone", true, "", QX_S_FALSE},
    {"AControlAndAnUnmatchedUnlock", true, "-", QX_S_FALSE},
    {"AControlAndUnmatchedUnlocks", true, "---", QX_S_FALSE},
    {"AControlAndALockUnlockedTwice", true, "+--", QX_S_FALSE},
    {"ALock", false, "+", QX_S_FALSE},
    {"ALockUnlocked", false, "+-", QX_S_OK},
    {"ALockAfterUnmatchedUnlocks", false, "--+", QX_S_FALSE},
    {"ALockUnlockedTwice", false, "+--", QX_S_OK},
};

inline void expectActiveXLocks(const ActiveXLocks& row, const std::string& libraryName) {
    PluginDir dir(libraryName);
    qxhost::Browser browser(dir.libraryPath(), qxhost::Route::activeX, qxhost::guidFromText(activeXClassId));
    qxhost::Plugin& plugin = browser.plugin();
    std::optional<qxhost::Instance> control;
    if (row.control) {
        control = browser.createInstance("");
        ASSERT_TRUE(control->scriptingObject());
    }
    for (const char* step = row.lockSteps; *step != '\0'; ++step) {
        EXPECT_EQ(plugin.lockServer(*step == '+'), QX_S_OK);
    }
    plugin.releaseClassObject();
    EXPECT_EQ(plugin.dllCanUnloadNow(), row.canUnload);
    EXPECT_EQ(dir.token().initialized(), row.control) << "a live control keeps its token access";

    if (control) {
        control->shutdown();
        EXPECT_EQ(plugin.dllCanUnloadNow(), QX_S_OK) << "the control was the last hold";
        EXPECT_FALSE(dir.token().initialized());
    }
}

inline void PrintTo(const ActiveXLocks& row, std::ostream* out) {
    *out << row.name;
}

inline std::string activeXLocksName(const ::testing::TestParamInfo<ActiveXLocks>& info) {
    return info.param.name;
}

} // namespace qxtest
