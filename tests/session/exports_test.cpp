// The session library exports exactly the names of session/exports.list, each a function,
// and every one of them is declared in kavri_session.h.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Keeps each line that starts with the prefix whole, so other lines of the list, such as blank
// ones, are passed over. The set swallows repeats, and a list that cannot be opened gives an empty
// set.
std::set<std::string> listed_names() {
    std::set<std::string> names;
    std::ifstream list(KAVRI_SESSION_EXPORT_LIST);
    for (std::string line; std::getline(list, line);) {
        if (line.rfind("kavri_session_", 0) == 0) names.insert(line);
    }
    return names;
}

TEST(SessionExportList, NamesEachFunctionOnce) {
    std::ifstream list(KAVRI_SESSION_EXPORT_LIST);
    // A multiset keeps repeats, which listed_names() would hide: a name listed twice has a count
    // of 2 and fails here.
    std::multiset<std::string> seen;
    for (std::string line; std::getline(list, line);) {
        if (line.rfind("kavri_session_", 0) == 0) seen.insert(line);
    }
    // With an unopened or empty list the loop below would have nothing to check and pass.
    ASSERT_FALSE(seen.empty());
    for (const auto& name : seen) EXPECT_EQ(seen.count(name), 1u) << name;
}

TEST(SessionExportList, EveryNameIsDeclaredInTheHeader) {
    std::ifstream header(KAVRI_SESSION_HEADER);
    std::stringstream text;
    text << header.rdbuf();
    const std::string code = text.str();
    ASSERT_FALSE(code.empty());
    // The space before and the parenthesis after pin the whole name, so a longer name that merely
    // begins with this one does not count as its declaration.
    for (const auto& name : listed_names()) EXPECT_NE(code.find(" " + name + "("), std::string::npos) << name;
}

#ifdef KAVRI_SESSION_LIBRARY_FILE
TEST(SessionSharedObject, ExportsExactlyTheListedNamesAsFunctions) {
    FILE* pipe = popen("nm -D --defined-only '" KAVRI_SESSION_LIBRARY_FILE "'", "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name)) continue;
        // In nm's output T marks a global symbol in the code section; exported data would show
        // another letter.
        EXPECT_EQ(type, "T") << name;
        exported.insert(name);
    }
    pclose(pipe);
    ASSERT_FALSE(exported.empty()) << "nm gave no output for " KAVRI_SESSION_LIBRARY_FILE;
    EXPECT_EQ(exported, listed_names());
}
#endif

}  // namespace
