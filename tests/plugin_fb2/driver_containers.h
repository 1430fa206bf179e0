#pragma once

// Containers made on the token by the token driver, as another program on
// the token may make them: a container's name is its CKA_ID's bytes,
// whatever they are, and the plug-in hands those bytes to the page.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"

namespace qxtest {

struct ContainerName {
    std::string bytes;
    bool utf8;
};

// Names a page may meet: "Привет" in UTF-8, and four that are not UTF-8,
// among them the same word in cp1251.
inline std::vector<ContainerName> namesOfEveryKind() {
    return {
        {"\xE2\x82" "A", false},             // a character cut off by a letter
        {"\xC0" "AB", false},                // a lead byte that never occurs
        {"\xCF\xF0\xE8\xE2\xE5\xF2", false}, // cp1251
        {"ab\xFF", false},
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", true},
    };
}

// What a page is given for each of the names: "resolved " and the name's
// bytes, or, where only UTF-8 may pass, "rejected " and the refusal for a
// name that is not UTF-8.
inline std::multiset<std::string> outcomesForNames(bool utf8Only) {
    std::multiset<std::string> outcomes;
    for (const ContainerName& name : namesOfEveryKind()) {
        outcomes.insert(name.utf8 || !utf8Only ? "resolved " + name.bytes : "rejected the settlement is not UTF-8");
    }
    return outcomes;
}

// Makes a container of each of the names with quellix-token on the plug-in
// directory, whose PIN dialog answers with the page's PIN.
inline void generateEveryKind(const std::string& directory, const std::string& pin) {
    const std::string output = directory + "/driver.out";
    for (const ContainerName& name : namesOfEveryKind()) {
        EXPECT_EQ(runProgram({std::string(QX_PLUGIN_DIR) + "/quellix-token", "--dir", directory, "--pin", pin,
                      "generate-key-pair", name.bytes}, output, output), 0);
    }
}

} // namespace qxtest
